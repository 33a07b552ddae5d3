// The Windows backend of the webview window shell: the application with its profile folder, its
// COM apartment and its event loop on the main thread, the setup step run once when the loop has
// started, and windows hosting Microsoft Edge WebView2 (webview_window). The runtime is found
// through Microsoft's loader beside the executable; when there is none, a dialog says where to get
// it and building the window fails as missing its runtime.
//
// Ownership, in the order of release: the windows (each closes its webview), the webview
// environment, Microsoft's loader (whose library the environment's objects live in), the window
// class, and last the COM apartment.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "profile_folder.hpp"
#include "shell.hpp"
#include "windows_api.hpp"
#if defined(VARN_WEBVIEW2)
#include "environment_options.hpp"
#include "page_message.hpp"
#include "runtime_missing_dialog.hpp"
#include "webview2_loader.hpp"
#include "webview_window.hpp"
#endif

// objbase.h and shellscalingapi.h need the declarations of windows.h.
#include <objbase.h>
#include <shellscalingapi.h>

#if defined(VARN_WEBVIEW2)
namespace varn::embedded {
extern const std::span<const std::uint8_t> k_webview2_bridge_js;
}
#endif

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

#if defined(VARN_WEBVIEW2)
// The window class, registered for the application's life.
class window_class {
public:
    explicit window_class(HINSTANCE instance) noexcept
        : m_instance(instance), m_registered(register_window_class(instance)) {}
    ~window_class() {
        if (m_registered) UnregisterClassW(k_window_class, m_instance);
    }
    window_class(const window_class&) = delete;
    window_class& operator=(const window_class&) = delete;
    [[nodiscard]] bool ok() const noexcept { return m_registered; }

private:
    HINSTANCE m_instance;
    bool m_registered;
};
#endif

class win32_application final : public shell::application_base
#if defined(VARN_WEBVIEW2)
    ,
                                public window_host
#endif
{
public:
    win32_application(shell::app_builder builder, config::app_config configuration, std::wstring profile,
                      std::string key)
        : application_base(std::move(builder), std::move(configuration)),
          m_profile(std::move(profile)),
          m_key(std::move(key)) {
#if defined(VARN_WEBVIEW2)
        const std::string_view bridge(reinterpret_cast<const char*>(embedded::k_webview2_bridge_js.data()),
                                      embedded::k_webview2_bridge_js.size());
        m_bridge_script = shell::compose_bridge_script(bridge, m_key);
#endif
    }
    ~win32_application() override {
#if defined(VARN_WEBVIEW2)
        // Each window closes its webview before the environment and the loader go.
        m_windows.clear();
#endif
    }
    win32_application(const win32_application&) = delete;
    win32_application& operator=(const win32_application&) = delete;

    int run() override {
        MSG message;
        // Makes the thread's message queue, then puts the loop's first event in it.
        PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
        if (!PostThreadMessageW(GetCurrentThreadId(), k_loop_started, 0, 0)) return shell::k_fatal_exit_code;
        // An upgrade that must replace the running program has Restart Manager close it (the
        // window answers WM_ENDSESSION) and start it again afterwards, without arguments, as the
        // user started it; a crash or a hang is not a reason to start it again.
        RegisterApplicationRestart(nullptr, RESTART_NO_CRASH | RESTART_NO_HANG);
        BOOL got = 0;
        while ((got = GetMessageW(&message, nullptr, 0, 0)) > 0) {
            if (message.hwnd == nullptr && message.message == k_loop_started) {
                if (!shell::run_setup_step(setup_function(), *this)) return shell::k_fatal_exit_code;
                // With no window left there is nothing for the loop to wait for.
                if (window_count() == 0) PostQuitMessage(0);
                continue;
            }
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        // The loop failed rather than being asked to end: the message holds no exit code.
        if (got < 0) return shell::k_fatal_exit_code;
        return static_cast<int>(message.wParam);
    }

    // The window host's reading of what the application keeps (application_base).
    const config::app_config& config() const noexcept override { return application_base::config(); }
    [[nodiscard]] bool ready() const noexcept {
#if defined(VARN_WEBVIEW2)
        return m_com.ok() && m_class.ok();
#else
        return m_com.ok();
#endif
    }

    tl::expected<void, shell::shell_error> build_window(shell::window_builder builder) override {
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
        auto environment = this->environment();
        if (!environment) return tl::unexpected(environment.error());
        auto window = webview_window::create(*this, **environment, std::move(builder).take());
        if (!window) return tl::unexpected(window.error());
        // Closed while it was made: there is no window to keep, and with none left the loop ends
        // as after any last close.
        if (!*window) return {};
        m_windows.push_back(std::move(*window));
        return {};
#else
        (void)builder;
        return tl::unexpected(shell::shell_error::webview);
#endif
    }

#if defined(VARN_WEBVIEW2)
    const shell::command_handler& handler() const noexcept override { return application_base::handler(); }
    std::optional<std::chrono::milliseconds> command_time_bound() const noexcept override {
        return application_base::command_time_bound();
    }
    std::string_view run_key() const noexcept override { return m_key; }
    std::string_view bridge_script() const noexcept override { return m_bridge_script; }

    tl::expected<ICoreWebView2Environment*, shell::shell_error> renew_environment() override {
        m_environment.reset();
        return environment();
    }
    void window_destroyed(webview_window& window) noexcept override {
        const auto found = std::find_if(m_windows.begin(), m_windows.end(),
                                        [&window](const auto& owned) { return owned.get() == &window; });
        if (found == m_windows.end()) return;
        // Released from the list first: the window's destructor must not find itself in it.
        std::unique_ptr<webview_window> closing = std::move(*found);
        m_windows.erase(found);
        closing.reset();
        // The last window closed: the loop ends and the program with exit code 0.
        if (m_windows.empty()) PostQuitMessage(0);
    }
#endif

private:
    [[nodiscard]] std::size_t window_count() const noexcept {
#if defined(VARN_WEBVIEW2)
        return m_windows.size();
#else
        return 0;
#endif
    }

#if defined(VARN_WEBVIEW2)
    // The webview environment of every window, made with the first: the profile folder and the
    // options, created by the runtime while the loop runs.
    tl::expected<ICoreWebView2Environment*, shell::shell_error> environment() {
        if (m_environment) return m_environment.get();
        struct pending {
            bool finished = false;
            HRESULT status = E_FAIL;
            com_ptr<ICoreWebView2Environment> environment;
        };
        auto state = std::make_shared<pending>();
        auto options = make_environment_options();
        auto handler = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
            [state](HRESULT status, ICoreWebView2Environment* environment) noexcept {
                state->finished = true;
                state->status = status;
                state->environment = environment;
                return S_OK;
            });
        if (!options || !handler ||
            FAILED(m_loader->create_environment(m_profile.empty() ? nullptr : m_profile.c_str(), options.get(),
                                                handler.get())) ||
            !pump_until(state->finished) || FAILED(state->status) || !state->environment) {
            return tl::unexpected(shell::shell_error::webview);
        }
        m_environment = std::move(state->environment);
        return m_environment.get();
    }
#endif

    com_apartment m_com;
    std::wstring m_profile;  // the webview's profile folder; empty: WebView2's default
    std::string m_key;
#if defined(VARN_WEBVIEW2)
    window_class m_class{GetModuleHandleW(nullptr)};
    std::string m_bridge_script;
    std::optional<webview2_loader> m_loader;  // kept once a runtime was found, for every window
    com_ptr<ICoreWebView2Environment> m_environment;
    std::vector<std::unique_ptr<webview_window>> m_windows;
#endif
};

// Sizes are logical pixels scaled for each monitor, so the system must not stretch the windows'
// pixels itself: per-monitor awareness, its second version where Windows has it (10 1703 and
// later), else its first (8.1 and later; Windows 10 1607 and Server 2016 among them). Both are
// looked up while the program runs, so that the program starts on every system the webview runs
// on. A process whose awareness is already set keeps it.
void declare_per_monitor_dpi_awareness() noexcept {
    if (const auto set = find_function<decltype(&SetProcessDpiAwarenessContext)>(GetModuleHandleW(L"user32.dll"),
                                                                                 "SetProcessDpiAwarenessContext")) {
        set(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
        return;
    }
    const owned_module shcore(LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
    if (const auto set = find_function<decltype(&SetProcessDpiAwareness)>(shcore.get(), "SetProcessDpiAwareness"))
        set(PROCESS_PER_MONITOR_DPI_AWARE);
}

}  // namespace
}  // namespace varn::win32

namespace varn::shell {

tl::expected<std::unique_ptr<application>, shell_error> build_application(app_builder builder,
                                                                          config::app_config configuration) {
    win32::declare_per_monitor_dpi_awareness();
    // Without the user's local application-data folder the webview is made without a folder of
    // its own, and WebView2 keeps the profile where it does by default.
    auto profile = win32::profile_folder(configuration.identifier()).value_or(std::wstring());
    // With another file in the profile folder's place, WebView2 cannot make the webview, and the
    // start would fail only later, when the setup step opens the window: it is the start's fault,
    // reported as such, as on every platform.
    if (!profile.empty() && !win32::is_usable_profile_folder(profile))
        return tl::unexpected(shell_error::profile_folder);
    auto key = new_run_key();
    if (!key) return tl::unexpected(shell_error::event_loop);
    auto app = std::make_unique<win32::win32_application>(std::move(builder), std::move(configuration),
                                                          std::move(profile), std::move(*key));
    // The webview needs a single-threaded apartment on the thread that runs the loop.
    if (!app->ready()) return tl::unexpected(shell_error::event_loop);
    return std::unique_ptr<application>(std::move(app));
}

}  // namespace varn::shell
