// One top-level window of the shell with its WebView2 webview: the Win32 window (title, sizes in
// logical pixels scaled for its monitor, maximized, transparent with the acrylic backdrop, the
// application's icon), the webview's controller filling its client area, and the webview's
// events answered through the window's callbacks, the invoke channel and the local origin.
//
// Ownership: the application owns each window object; the Win32 window points back to it and, when
// destroyed, tells the application, which frees it. The webview's objects are held by smart
// pointers and closed with the window.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "call_queue.hpp"
#include "com_object.hpp"
#include "shell.hpp"
#include "webview2_sdk.hpp"
#include "window_session.hpp"

namespace varn::win32 {

class webview_window;

// What a window needs of its application, which outlives every window.
class window_host {
public:
    virtual ~window_host() = default;
    [[nodiscard]] virtual const config::app_config& config() const noexcept = 0;
    [[nodiscard]] virtual const shell::command_handler& handler() const noexcept = 0;
    // The longest a call of the handler runs (see call_queue.hpp); nullopt: no bound.
    [[nodiscard]] virtual std::optional<std::chrono::milliseconds> command_time_bound() const noexcept = 0;
    [[nodiscard]] virtual std::string_view run_key() const noexcept = 0;
    // The bridge script with this run's key, registered first in every webview.
    [[nodiscard]] virtual std::string_view bridge_script() const noexcept = 0;
    // Called once, when the window has been destroyed; the host then frees it.
    virtual void window_destroyed(webview_window& window) noexcept = 0;
    // A new environment for the windows, after the browser process of the one before ended (which
    // takes every webview of it along); its message loop runs while the runtime makes it.
    virtual tl::expected<ICoreWebView2Environment*, shell::shell_error> renew_environment() = 0;
};

// The name of the window class every window of the shell belongs to.
inline constexpr wchar_t k_window_class[] = L"VarnQeloDesktopWindow";

// Registers the window class for this module; false when the system refused.
[[nodiscard]] bool register_window_class(HINSTANCE instance) noexcept;

// Runs the thread's message loop until `finished` holds; false when the loop was asked to quit
// first (the quit message is put back for the outer loop).
[[nodiscard]] bool pump_until(const bool& finished) noexcept;
// The same, also ending (with false) as soon as `stop` holds.
[[nodiscard]] bool pump_until(const bool& finished, const bool& stop) noexcept;

class webview_window final : public shell::invoke_window {
public:
    // Builds the window and its webview in the environment, and starts loading the window's
    // address; the window is shown once its webview is ready. Nothing remains on failure. A close
    // asked for while it is made (by the user, or by Windows' Restart Manager during an upgrade)
    // ends the making: the answer is then no window (nullptr) and no error, and nothing remains.
    [[nodiscard]] static tl::expected<std::unique_ptr<webview_window>, shell::shell_error> create(
        window_host& host, ICoreWebView2Environment& environment, shell::window_settings settings);

    ~webview_window() override;
    webview_window(const webview_window&) = delete;
    webview_window& operator=(const webview_window&) = delete;

    std::string_view label() const noexcept override { return m_settings.label; }
    std::optional<std::string> current_address() const override;

    [[nodiscard]] HWND handle() const noexcept { return m_window; }

private:
    webview_window(window_host& host, ICoreWebView2Environment& environment, shell::window_settings settings);

    tl::expected<void, shell::shell_error> build();
    // The controller and its webview in the window, set up and subscribed to; the window's first
    // build and the rebuild after the engine ended alike.
    tl::expected<void, shell::shell_error> make_webview();
    tl::expected<void, shell::shell_error> create_controller();
    tl::expected<void, shell::shell_error> configure_webview();
    tl::expected<void, shell::shell_error> add_scripts();
    tl::expected<void, shell::shell_error> subscribe();
    tl::expected<void, shell::shell_error> subscribe_frames();
    void close_webview() noexcept;
    void rebuild() noexcept;
    void show() noexcept;

    static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept;
    LRESULT handle_message(UINT message, WPARAM wparam, LPARAM lparam) noexcept;
    void fit_webview() noexcept;

    // The window's session (window_session.hpp) decides; these turn WebView2's events into its
    // events, and apply() carries out what it answers.
    void apply(const shell::session_actions& actions) noexcept;
    void show_notice() noexcept;
    void navigate(const std::string& address) noexcept;
    HRESULT on_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args) noexcept;
    HRESULT on_frame_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args) noexcept;
    HRESULT on_navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args) noexcept;
    HRESULT on_source_changed(ICoreWebView2SourceChangedEventArgs* args) noexcept;
    HRESULT on_content_loading(ICoreWebView2ContentLoadingEventArgs* args) noexcept;
    HRESULT on_process_failed(ICoreWebView2ProcessFailedEventArgs* args) noexcept;
    HRESULT on_key(ICoreWebView2AcceleratorKeyPressedEventArgs* args) noexcept;
    HRESULT on_new_window(ICoreWebView2NewWindowRequestedEventArgs* args) const noexcept;
    HRESULT on_resource_requested(ICoreWebView2WebResourceRequestedEventArgs* args) const noexcept;
    HRESULT on_download_starting(ICoreWebView2DownloadStartingEventArgs* args) const noexcept;

    // A page call as it waits for its turn: the text the page posted, the address WebView2 gave
    // for the sending document, and where the answer goes (the frame's own object for a frame's
    // document, none for the top-level one, which the webview answers).
    struct waiting_call {
        std::string text;
        std::string source;
        com_ptr<ICoreWebView2Frame2> frame;
        std::int64_t id = 0;
        std::string command;
    };
    using call_queue = shell::call_queue<waiting_call>;
    // Takes a web message of the top-level document (frame null) or of a frame's into the queue.
    void take_message(ICoreWebView2WebMessageReceivedEventArgs* args, com_ptr<ICoreWebView2Frame2> frame,
                      std::uint64_t document) noexcept;
    void take_turn() noexcept;
    void schedule_turn() noexcept;
    void post_reply(const waiting_call& call, const std::string& reply) noexcept;
    // Calls whose document is gone go without running and without an answer: the webview would
    // post it to whatever document the window or the frame shows now.
    void let_go(std::vector<waiting_call> calls) noexcept;
    void document_gone(std::uint64_t document) noexcept;
    void every_document_gone() noexcept;
    std::uint64_t frame_created(ICoreWebView2Frame* frame);
    void frame_destroyed(ICoreWebView2Frame* frame) noexcept;
    void frame_document_replaced(ICoreWebView2Frame* frame) noexcept;
    [[nodiscard]] std::uint64_t frame_document(ICoreWebView2Frame* frame) const noexcept;

    // The window's timer that gives the next page call its turn. A timer's message comes after
    // every other message of the thread, input and painting among them, so the window's own events
    // (a close request above all) are handled between two commands, and every call sent while a
    // command ran is in the queue before the next one runs.
    static constexpr UINT_PTR k_turn_timer = 2;

    window_host& m_host;
    com_ptr<ICoreWebView2Environment> m_environment;
    shell::window_settings m_settings;
    HWND m_window = nullptr;
    UINT m_dpi = 96;
    com_ptr<ICoreWebView2Controller> m_controller;
    com_ptr<ICoreWebView2> m_webview;
    // Everything the window knows about its life: the document it shows, the notice, the tries,
    // the recovery and the rebuild.
    shell::window_session m_session;
    // While the window is made, and while its webview is made anew, its message loop runs inside
    // the making, so a close must not destroy the window under it: it is noted here and the making
    // gives up at its next step.
    bool m_building = true;
    bool m_close_requested = false;
    // The page calls waiting for their turn (one per pass of the message loop, after the window's
    // own messages), and the documents they come from: the top-level one and each frame's.
    call_queue m_calls;
    bool m_turn_pending = false;
    std::uint64_t m_next_document = 1;
    std::uint64_t m_top_document = 0;
    std::vector<std::pair<ICoreWebView2Frame*, std::uint64_t>> m_frame_documents;
};

}  // namespace varn::win32
