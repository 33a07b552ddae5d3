// The local origin's URI scheme in the webview: varn://localhost/ serves the configuration's
// local-origin page, with its content security policy and fresh nonces for each response.
#pragma once

#include <webkit/webkit.h>

#include "app_config.hpp"

namespace varn::gtk {

// Registers the local scheme on the context and marks it secure. The configuration must outlive
// the context: every request reads it.
void register_local_scheme(WebKitWebContext* context, const config::app_config& configuration) noexcept;

}  // namespace varn::gtk
