/*
 * Answers a request by looking up an asset, unpacking it and pairing it with a policy. For HTML,
 * page and policy are changed together, so that each nonce in the body is also allowed by the
 * header. A failure can leave both partly changed, so they must then be discarded, as
 * serve_local_origin() does by returning only the error.
 */
#include "local_origin.hpp"

#include "app_config.hpp"
#include "secure_random.hpp"

namespace varn::config {
namespace {

// Replaces each occurrence of placeholder in body by its own fresh nonce and returns the
// 'nonce-N' sources to add to the policy, one per nonce drawn.
tl::expected<std::vector<std::string>, local_origin_error> fill_nonces(std::string& body,
                                                                       std::string_view placeholder) {
    std::vector<std::string> sources;
    for (std::size_t at = body.find(placeholder); at != std::string::npos; at = body.find(placeholder, at)) {
        const auto nonce = os::secure_random_u64();
        if (!nonce) return tl::unexpected(local_origin_error::no_random);
        const std::string text = std::to_string(*nonce);
        body.replace(at, placeholder.size(), text);
        // Resume after the nonce: with a placeholder at 10 and nonce 42, the search goes on at 12.
        // Neither placeholder contains digits, so no match can span the inserted text.
        at += text.size();
        sources.push_back("'nonce-" + text + "'");
    }
    return sources;
}

}  // namespace

tl::expected<void, local_origin_error> fill_page_nonces(std::string& page, content_security_policy& policy) {
    for (const auto& [placeholder, directive] :
         {std::pair{k_style_nonce_placeholder, "style-src"}, std::pair{k_script_nonce_placeholder, "script-src"}}) {
        auto sources = fill_nonces(page, placeholder);
        if (!sources) return tl::unexpected(sources.error());
        // Even for an empty list add_sources() would create the directive with 'self', changing
        // the policy of a page without placeholders.
        if (!sources->empty()) policy.add_sources(directive, *sources);
    }
    return {};
}

tl::expected<local_response, local_origin_error> serve_local_origin(const app_config& config,
                                                                    std::string_view request_path) {
    const asset& a = config.assets().find(request_path);
    auto body = decompress(a);
    if (!body) return tl::unexpected(local_origin_error::corrupt_asset);
    local_response response{std::string(a.key), std::string(a.mime_type), std::move(*body), {}};
    // A copy, so one response's nonces never reach the shared configuration or later responses.
    content_security_policy policy = config.csp();
    if (a.mime_type == "text/html") {
        if (auto filled = fill_page_nonces(response.body, policy); !filled) return tl::unexpected(filled.error());
    }
    response.content_security_policy = policy.serialize();
    return response;
}

}  // namespace varn::config
