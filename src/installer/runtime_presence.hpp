// Whether a WebView2 Runtime is installed, from the `pv` values of the runtime's EdgeUpdate client
// key, as Microsoft documents for programs that distribute the Evergreen runtime.
#pragma once

#include <string_view>

namespace varn::installer {

// The EdgeUpdate client key of the WebView2 Runtime, under HKLM (32-bit view on 64-bit Windows) for
// a per-machine runtime and under HKCU for a per-user one.
inline constexpr wchar_t k_runtime_client_key[] =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// A `pv` value names an installed runtime unless it is empty or "0.0.0.0" (what a removed runtime
// leaves behind). A missing value is an empty one.
[[nodiscard]] constexpr bool names_installed_runtime(std::wstring_view version) noexcept {
    return !version.empty() && version != L"0.0.0.0";
}

}  // namespace varn::installer
