/*
 * Narrows a request step by step, the scheme deciding whether there is an answer at all, the
 * origin whether it is a 404, and the making of the page whether it is a 500 or a 200 with headers
 * and body.
 */
#include "local_request.hpp"

#include "local_origin.hpp"
#include "shell.hpp"
#include "url.hpp"

namespace varn::shell {

// The view points into this answer's headers, so it must not outlive them or a change to them. The
// name is matched exactly, case included.
std::string_view local_answer::content_type() const noexcept {
    for (const auto& header : headers)
        if (header.name == "Content-Type") return header.value;
    return {};
}

std::optional<local_answer> answer_local_request(const config::app_config& configuration,
                                                 std::string_view request_address) {
    const auto address = url::parse(request_address);
    // The webview sends this backend only addresses of its scheme; an address that does not even
    // parse is refused rather than left to it.
    const bool local_scheme =
        address ? address->scheme == k_local_scheme : request_address.starts_with(std::string(k_local_scheme) + ":");
    if (!local_scheme) return std::nullopt;
    // The address can still be empty here, when the text starts with the scheme and a colon but
    // does not parse, so that is tested before it is dereferenced.
    if (!address || !is_local_origin(*address)) return local_answer{404, "Not Found", {}, {}};
    auto served = config::serve_local_origin(configuration, address->pathname());
    if (!served) return local_answer{500, "Internal Server Error", {}, {}};
    local_answer answer{200, "OK", {}, std::move(served->body)};
    // Only a type of exactly "text/html" gains the charset; others pass unchanged.
    answer.headers.push_back(
        {"Content-Type", served->mime_type == "text/html" ? "text/html; charset=utf-8" : served->mime_type});
    answer.headers.push_back({"Content-Security-Policy", std::move(served->content_security_policy)});
    return answer;
}

std::string header_lines(const std::vector<response_header>& headers) {
    std::string lines;
    for (const auto& header : headers) {
        // The text is empty only before the first header, so A: 1 and B: 2 are joined by a single
        // CRLF, and no headers give an empty string.
        if (!lines.empty()) lines += "\r\n";
        lines += header.name + ": " + header.value;
    }
    return lines;
}

}  // namespace varn::shell
