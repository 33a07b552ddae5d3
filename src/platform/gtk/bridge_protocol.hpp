// What the UI process and the web process extension say to each other. Shared by both sides;
// no toolkit type appears here.
#pragma once

#include <string_view>

namespace varn::gtk::bridge {

// The extension's initialization data: "(ss)" = (per-run token, user agent; empty for the
// webview's own).
inline constexpr std::string_view k_init_format = "(ss)";

// A page command: "(ssss)" = (token, address of the calling frame as the web process knows it,
// command name, arguments as JSON text). The reply: "(bs)" = (resolved?, JSON value).
inline constexpr std::string_view k_invoke_message = "varn.invoke";
inline constexpr std::string_view k_invoke_format = "(ssss)";
inline constexpr std::string_view k_reply_format = "(bs)";

// The folder, beside the executable's, from which the web processes load the extension.
inline constexpr std::string_view k_extension_folder = "../lib/varn-qelo-desktop/web-process-extensions";
inline constexpr std::string_view k_extension_file = "libvarn-web-extension.so";

}  // namespace varn::gtk::bridge
