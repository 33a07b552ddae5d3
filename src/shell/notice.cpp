#include "notice.hpp"

#include <string_view>

#include "app_config.hpp"

namespace varn::shell {
namespace {

std::string attribute_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

std::string with_policy_in_document(const config::local_response& response) {
    const std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
                             attribute_text(response.content_security_policy) + "\">";
    std::string document = response.body;
    // First in the head, so that the policy holds before anything else of the page is read; a page
    // without a head gets it first of all, which the parser then places in the head it makes.
    constexpr std::string_view head = "<head>";
    const auto at = document.find(head);
    document.insert(at == std::string::npos ? 0 : at + head.size(), meta);
    return document;
}

tl::expected<std::string, config::local_origin_error> notice_document(const config::app_config& config) {
    return config::serve_local_origin(config, "/").map(with_policy_in_document);
}

}  // namespace varn::shell
