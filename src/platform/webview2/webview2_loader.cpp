#include "webview2_loader.hpp"

#include <utility>

#include "wide_text.hpp"

namespace varn::win32 {
namespace {

struct co_task_free {
    void operator()(wchar_t* text) const noexcept { CoTaskMemFree(text); }
};

}  // namespace

// Security: the loader runs code in this process, so it is looked for in the executable's own
// folder and nowhere else; neither the current folder nor PATH nor the system folders may supply
// a WebView2Loader.dll. Which runtime it then picks (WEBVIEW2_BROWSER_EXECUTABLE_FOLDER among its
// inputs) is the loader's own decision: this program passes no browser folder and never reads or
// changes the environment, so the variables reach the loader as the process received them.
tl::expected<webview2_loader, loader_error> webview2_loader::load() noexcept {
    HMODULE module = LoadLibraryExW(L"WebView2Loader.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
    if (module == nullptr) return tl::unexpected(loader_error::library_missing);
    auto create = find_function<create_function>(module, "CreateCoreWebView2EnvironmentWithOptions");
    auto version = find_function<version_function>(module, "GetAvailableCoreWebView2BrowserVersionString");
    if (create == nullptr || version == nullptr) {
        FreeLibrary(module);
        return tl::unexpected(loader_error::entry_missing);
    }
    return webview2_loader(module, create, version);
}

tl::expected<std::string, loader_error> webview2_loader::runtime_version() const noexcept {
    wchar_t* raw = nullptr;
    const HRESULT result = m_version(nullptr, &raw);
    const std::unique_ptr<wchar_t, co_task_free> version(raw);
    // The loader answers a success without a version, not only a failure, when it finds no runtime.
    if (FAILED(result) || version == nullptr) return tl::unexpected(loader_error::runtime_missing);
    try {
        auto text = narrow(version.get());
        if (!text || text->empty()) return tl::unexpected(loader_error::runtime_missing);
        return std::move(*text);
    } catch (...) {
        return tl::unexpected(loader_error::runtime_missing);
    }
}

HRESULT webview2_loader::create_environment(
    PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) const noexcept {
    return m_create(nullptr, user_data_folder, options, handler);
}

tl::expected<webview2_loader, loader_error> find_webview2_runtime() noexcept {
    auto loader = webview2_loader::load();
    if (!loader) return loader;
    if (auto version = loader->runtime_version(); !version) return tl::unexpected(version.error());
    return loader;
}

}  // namespace varn::win32
