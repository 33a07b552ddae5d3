#include "runtime_assertion.hpp"

#include "build_config.hpp"
#include "page_policy.hpp"
#include "url.hpp"

namespace varn::agent_runtime {
namespace {

constexpr std::size_t k_min_challenge_bytes = 48;
constexpr std::size_t k_max_challenge_bytes = 512;

// A page's strings are UTF-16 and may hold a surrogate without its pair; the shell hands such a
// string on in generalized UTF-8, where the surrogate takes the three bytes ED A0..BF xx that no
// UTF-8 text contains. Such a challenge is no text at all.
bool holds_surrogate(std::string_view text) noexcept {
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) == 0xED && (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0xA0)
            return true;
    }
    return false;
}

}  // namespace

// Who is calling is decided from the address the webview reports for its top-level document,
// never from anything the page says: only https pages of the two QELO hosts, without user
// information or an explicit port, may have the device sign for them, and the agent is not
// contacted at all unless the page and the challenge pass.
tl::expected<RuntimeAssertion, command_error> runtime_assertion(std::optional<std::string_view> page_address,
                                                                std::string_view challenge, std::string_view endpoint) {
    if (!page_address) {
        return tl::unexpected(command_error::page_address);
    }
    const auto address = url::parse(*page_address);
    if (!address) {
        return tl::unexpected(command_error::page_address);
    }
    if (!is_qelo_page_address(*address)) {
        return tl::unexpected(command_error::origin);
    }
    // After the test above this is "https://" and the host: no port, path or trailing slash.
    const std::string origin = address->origin();
    if (challenge.size() < k_min_challenge_bytes || challenge.size() > k_max_challenge_bytes ||
        holds_surrogate(challenge)) {
        return tl::unexpected(command_error::challenge_length);
    }
    return query_device_agent(origin, challenge, endpoint);
}

tl::expected<RuntimeAssertion, command_error> runtime_assertion(std::optional<std::string_view> page_address,
                                                                std::string_view challenge) {
    return runtime_assertion(page_address, challenge, build::k_agent_endpoint);
}

}  // namespace varn::agent_runtime
