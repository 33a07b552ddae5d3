// The page-address test: the one rule that keeps the main window on the QELO application and on
// Microsoft's sign-in pages, and that decides which pages may ask for a device assertion.
#include "page_policy.hpp"

#include <array>
#include <string_view>

#include "build_config.hpp"

namespace varn {
namespace {

constexpr std::array<std::string_view, 4> k_allowed_hosts = {
    build::k_qelo_host,
    build::k_qelo_dev_host,
    build::k_signin_host_main,
    build::k_signin_host_online,
};

constexpr std::array<std::string_view, 2> k_qelo_hosts = {
    build::k_qelo_host,
    build::k_qelo_dev_host,
};

template <std::size_t N>
bool is_one_of(std::string_view host, const std::array<std::string_view, N>& hosts) {
    for (const std::string_view allowed : hosts) {
        if (host == allowed) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Security: the address arrives normalised by the URL parser (lower-case scheme and host, ASCII
// host names, default port dropped), so every test here is an exact comparison. The host is
// compared as a whole string: a sub-domain, a look-alike suffix, a trailing dot or an IP literal
// never matches. The tests run in a fixed order and the first failure decides.
bool is_allowed_page_address(const url::url_record& address) {
    if (address.scheme != "https") {
        return false;
    }
    if (!address.username.empty()) {
        return false;
    }
    if (!address.password.empty()) {
        return false;
    }
    if (address.port.has_value()) {
        return false;
    }
    if (!address.host.has_value()) {
        return false;
    }
    return is_one_of(*address.host, k_allowed_hosts);
}

bool is_qelo_page_address(const url::url_record& address) {
    return is_allowed_page_address(address) && is_one_of(*address.host, k_qelo_hosts);
}

}  // namespace varn
