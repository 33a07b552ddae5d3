// Test and demo builds only: the webview's traffic goes through the local test network's proxy,
// the test certificate authority is trusted, and a loopback control port lets the window tests
// load an address and evaluate script in the page. The shipped build compiles
// test_network_off.cpp instead, which has none of it.
//
// The control port listens on 127.0.0.1:(k_test_proxy_port + 1). One connection carries one JSON
// request line and gets one JSON answer line, then it is closed:
//   {"op":"uri"}                      -> {"ok":true,"value":"<the webview's current address>"}
//   {"op":"load","uri":"<address>"}   -> {"ok":true}; the address is loaded once past the
//                                        navigation callback (how the tests reach the local origin)
//   {"op":"eval","script":"<body>"}   -> {"ok":true,"value":<JSON of the result>} or
//                                        {"ok":false,"error":"<message>"}; the body runs as an async
//                                        function in the main frame's page world, so it may await
//                                        and must `return` its value.
#pragma once

#include <webkit/webkit.h>

#include <memory>

namespace varn::gtk::testnet {

// Sets the session's proxy to the test network's; nothing in a shipped build.
void configure_session(WebKitNetworkSession* session) noexcept;

// A main-frame load failed on its certificate: when the certificate verifies against the test
// authority, allows it for every host it names and loads the address again. False: not handled.
bool trust_test_certificate(WebKitWebView* view, WebKitNetworkSession* session, const char* failing_uri,
                            GTlsCertificate* certificate) noexcept;

// One address that the control port asked to load, allowed once past the navigation callback.
class control_hook {
public:
    virtual ~control_hook() = default;
    // True once for the address that the control port has just loaded.
    virtual bool take_allowance(const char* uri) noexcept = 0;
};

// The control port for one webview; nullptr in a shipped build.
std::unique_ptr<control_hook> open_control_hook(WebKitWebView* view) noexcept;

}  // namespace varn::gtk::testnet
