// What the local origin answers for a request path: the asset, decompressed, with its content
// security policy; HTML pages get fresh nonces in place of their placeholders.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "content_security_policy.hpp"

namespace varn::config {

class app_config;

struct local_response {
    std::string path;  // the asset's key
    std::string mime_type;
    std::string body;
    std::string content_security_policy;  // the Content-Security-Policy header value
};

enum class local_origin_error : std::uint8_t { corrupt_asset, no_random };

// Puts a fresh nonce in place of every nonce placeholder of an HTML page, each its own, and adds
// each one to its directive of the policy (with 'self', which a directive that names sources
// would otherwise lose). A page without placeholders leaves the policy as it is.
[[nodiscard]] tl::expected<void, local_origin_error> fill_page_nonces(std::string& page,
                                                                      content_security_policy& policy);

[[nodiscard]] tl::expected<local_response, local_origin_error> serve_local_origin(const app_config& config,
                                                                                  std::string_view request_path);

}  // namespace varn::config
