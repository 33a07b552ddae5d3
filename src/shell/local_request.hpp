// The local origin's answer to a request, whole: which requests it serves, with what status,
// content type and headers, and the page filled from the configuration's assets (fresh nonces
// and its content security policy for each response). A backend only hands the answer to its
// webview.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_config.hpp"

namespace varn::shell {

struct response_header {
    std::string name;
    std::string value;
    friend bool operator==(const response_header&, const response_header&) = default;
};

struct local_answer {
    int status = 500;
    std::string reason;  // the status line's text ("OK", "Not Found", …)
    // The headers, Content-Type first; none but for a page served.
    std::vector<response_header> headers;
    std::string body;
    // The content type, as in the headers; empty without a body.
    [[nodiscard]] std::string_view content_type() const noexcept;
};

// The answer to a request for `request_address`; nullopt when the address is not of the local
// scheme at all (the webview's own to load). Only varn://localhost/ is the local origin: an
// address of the scheme with another host (or a port, or credentials), or one that does not
// parse, is answered 404 and never left to the webview. Every path of the origin gets its page;
// a page that cannot be made (a damaged asset, no random source for the nonces) is a 500. HTML is
// served as UTF-8.
[[nodiscard]] std::optional<local_answer> answer_local_request(const config::app_config& configuration,
                                                               std::string_view request_address);

// Headers as lines "Name: value" joined by CRLF, with no line break after the last (the form
// WebView2 takes a response's headers in).
[[nodiscard]] std::string header_lines(const std::vector<response_header>& headers);

}  // namespace varn::shell
