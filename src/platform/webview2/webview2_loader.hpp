// Microsoft's WebView2 loader (WebView2Loader.dll), loaded at run time from the executable's own
// folder, and its answer to whether a WebView2 Runtime is installed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include <tl/expected.hpp>

#include "webview2_sdk.hpp"

namespace varn::win32 {

enum class loader_error : std::uint8_t {
    library_missing,  // WebView2Loader.dll is not beside the executable, or cannot be loaded
    entry_missing,    // the library lacks a function that this program calls
    runtime_missing,  // the loader found no WebView2 Runtime for this user
};

class webview2_loader {
public:
    // Loads the loader from the executable's folder and finds its functions.
    [[nodiscard]] static tl::expected<webview2_loader, loader_error> load() noexcept;

    // The version of the runtime that the loader would use, as it reports it.
    [[nodiscard]] tl::expected<std::string, loader_error> runtime_version() const noexcept;

    // Creates the webview's environment; the handler is called when it exists or has failed.
    [[nodiscard]] HRESULT create_environment(
        PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
        ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) const noexcept;

private:
    using create_function = decltype(&CreateCoreWebView2EnvironmentWithOptions);
    using version_function = decltype(&GetAvailableCoreWebView2BrowserVersionString);

    webview2_loader(HMODULE module, create_function create, version_function version) noexcept
        : m_module(module), m_create(create), m_version(version) {}

    owned_module m_module;
    create_function m_create;
    version_function m_version;
};

// Loads the loader and asks it for a runtime: the loader when a runtime is there, otherwise why
// not.
[[nodiscard]] tl::expected<webview2_loader, loader_error> find_webview2_runtime() noexcept;

}  // namespace varn::win32
