// The webview environment's options, implemented here (the SDK's own class needs WRL's
// implementation helpers, which MinGW lacks): the SDK's target runtime version, nothing else
// changed from the defaults, and the shell's local scheme registered so that pages of it are a
// secure origin with a host.
#pragma once

#include "com_object.hpp"
#include "webview2_sdk.hpp"

namespace varn::win32 {

[[nodiscard]] com_ptr<ICoreWebView2EnvironmentOptions> make_environment_options() noexcept;

}  // namespace varn::win32
