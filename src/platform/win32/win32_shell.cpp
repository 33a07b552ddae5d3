// The Windows backend of the webview window shell, as far as it goes without a webview: the
// application with its profile folder and its event loop on the main thread, the setup step run
// once when the loop has started, and the fatal-error exit. Building a window first looks for the
// WebView2 Runtime through Microsoft's loader; when there is none, a dialog says where to get it
// and the window fails as missing its runtime. The webview itself does not exist yet, so building
// a window always fails and the program ends with the setup report and exit code 101.
#include <memory>
#include <optional>
#include <string>

#include "profile_folder.hpp"
#include "shell.hpp"
#include "windows_api.hpp"
#if defined(VARN_WEBVIEW2)
#include "runtime_missing_dialog.hpp"
#include "webview2_loader.hpp"
#endif

// objbase.h needs the declarations of windows.h.
#include <objbase.h>

namespace varn::win32 {
namespace {

// Posted to the thread before its loop starts; its arrival is the loop's first event.
constexpr UINT k_loop_started = WM_APP + 1;

// COM for this thread, single-threaded as the webview needs, released with the application.
class com_apartment {
public:
    com_apartment() noexcept : m_result(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
    ~com_apartment() {
        if (SUCCEEDED(m_result)) CoUninitialize();
    }
    com_apartment(const com_apartment&) = delete;
    com_apartment& operator=(const com_apartment&) = delete;
    [[nodiscard]] bool ok() const noexcept { return SUCCEEDED(m_result); }

private:
    HRESULT m_result;
};

class win32_application final : public shell::application, public shell::app_handle {
public:
    win32_application(shell::app_builder builder, config::app_config configuration, std::wstring profile)
        : m_config(std::move(configuration)), m_setup(builder.setup_function()), m_profile(std::move(profile)) {}

    int run() override {
        MSG message;
        // Makes the thread's message queue, then puts the loop's first event in it.
        PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
        if (!PostThreadMessageW(GetCurrentThreadId(), k_loop_started, 0, 0)) return shell::k_fatal_exit_code;
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            if (message.hwnd == nullptr && message.message == k_loop_started) {
                if (!shell::run_setup_step(m_setup, *this)) return shell::k_fatal_exit_code;
                // With no window left there is nothing for the loop to wait for.
                if (m_windows == 0) PostQuitMessage(0);
                continue;
            }
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        return static_cast<int>(message.wParam);
    }

    const config::app_config& config() const noexcept override { return m_config; }
    [[nodiscard]] bool apartment_ok() const noexcept { return m_com.ok(); }

    tl::expected<void, shell::shell_error> build_window(shell::window_builder) override {
#if defined(VARN_WEBVIEW2)
        if (!m_loader) {
            auto loader = find_webview2_runtime();
            if (!loader) {
                // The person at the computer may never see the standard error stream, so they are
                // told in a dialog, before the report, what is missing and where to get it.
                show_runtime_missing_dialog();
                return tl::unexpected(shell::shell_error::runtime_missing);
            }
            m_loader.emplace(std::move(*loader));
        }
#endif
        return tl::unexpected(shell::shell_error::webview);
    }

private:
    com_apartment m_com;
    config::app_config m_config;
    shell::setup_step m_setup;
    std::wstring m_profile;  // the webview's profile folder
#if defined(VARN_WEBVIEW2)
    std::optional<webview2_loader> m_loader;  // kept once a runtime was found, for every window
#endif
    int m_windows = 0;
};

}  // namespace
}  // namespace varn::win32

namespace varn::shell {

tl::expected<std::unique_ptr<application>, shell_error> build_application(app_builder builder,
                                                                          config::app_config configuration) {
    auto profile = win32::profile_folder(configuration.identifier());
    if (!profile) return tl::unexpected(shell_error::event_loop);
    auto app =
        std::make_unique<win32::win32_application>(std::move(builder), std::move(configuration), std::move(*profile));
    // The webview needs a single-threaded apartment on the thread that runs the loop.
    if (!app->apartment_ok()) return tl::unexpected(shell_error::event_loop);
    return std::unique_ptr<application>(std::move(app));
}

}  // namespace varn::shell
