// The shipped build: no proxy, no test authority, no control port.
#include "test_network.hpp"

namespace varn::gtk::testnet {

void configure_session(WebKitNetworkSession*) noexcept {}

bool trust_test_certificate(WebKitWebView*, WebKitNetworkSession*, const char*, GTlsCertificate*) noexcept {
    return false;
}

std::unique_ptr<control_hook> open_control_hook(WebKitWebView*) noexcept { return nullptr; }

}  // namespace varn::gtk::testnet
