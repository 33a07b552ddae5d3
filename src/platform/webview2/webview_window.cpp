#include "webview_window.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string_view>
#include <utility>

#include "backdrop.hpp"
#include "page_message.hpp"
#include "webview_text.hpp"

// After <windows.h>, whose declarations they use.
#include <dwmapi.h>
#include <objbase.h>

namespace varn::win32 {
namespace {

// The icon group of the executable's resources.
constexpr WORD k_icon_resource = 32512;
// The window's timers of its session, one per kind (session_timer), from this id on.
constexpr UINT_PTR k_session_timers = 16;
constexpr shell::session_timer k_session_timer_kinds[] = {shell::session_timer::retry, shell::session_timer::recovery,
                                                          shell::session_timer::rebuild, shell::session_timer::key};
// Without a size of its own, a window opens at this logical size.
constexpr shell::logical_size k_default_inner_size{800, 600};

int scaled(double logical, UINT dpi) noexcept { return static_cast<int>(logical * dpi / 96.0 + 0.5); }

DWORD window_style(const shell::window_settings& settings) noexcept {
    return settings.resizable ? WS_OVERLAPPEDWINDOW : WS_OVERLAPPEDWINDOW & ~(WS_THICKFRAME | WS_MAXIMIZEBOX);
}

// The outer size of a window whose client area is the logical size at this DPI.
SIZE outer_size(shell::logical_size inner, DWORD style, UINT dpi) noexcept {
    RECT rect{0, 0, scaled(inner.width, dpi), scaled(inner.height, dpi)};
    AdjustWindowRectExForDpi(&rect, style, FALSE, 0, dpi);
    return {rect.right - rect.left, rect.bottom - rect.top};
}

// Keeps a pending operation's outcome alive for its completion handler, which may run after the
// waiting code has given up.
template <class Result>
struct completion {
    bool finished = false;
    bool abandoned = false;  // the window was closed before the operation completed
    HRESULT status = E_FAIL;
    com_ptr<Result> result;
};

}  // namespace

bool register_window_class(HINSTANCE instance) noexcept {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.style = CS_HREDRAW | CS_VREDRAW;
    window_class.lpfnWndProc = DefWindowProcW;
    window_class.hInstance = instance;
    window_class.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(k_icon_resource));
    window_class.hIconSm =
        static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(k_icon_resource), IMAGE_ICON,
                                      GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), LR_SHARED));
    window_class.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // the arrow
    window_class.lpszClassName = k_window_class;
    return RegisterClassExW(&window_class) != 0;
}

bool pump_until(const bool& finished) noexcept {
    constexpr bool never = false;
    return pump_until(finished, never);
}

bool pump_until(const bool& finished, const bool& stop) noexcept {
    MSG message;
    while (!finished) {
        if (stop) return false;
        const BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got == 0) {
            PostQuitMessage(static_cast<int>(message.wParam));
            return false;
        }
        if (got < 0) return false;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return true;
}

webview_window::webview_window(window_host& host, ICoreWebView2Environment& environment,
                               shell::window_settings settings)
    : m_host(host),
      m_environment(&environment),
      m_settings(std::move(settings)),
      m_session(m_settings.address.href(), m_settings.on_navigation),
      m_calls(host.command_time_bound()),
      m_top_document(m_next_document++) {}

webview_window::~webview_window() {
    close_webview();
    if (m_window != nullptr) {
        // Destroyed by its owner: the window no longer reports back.
        SetWindowLongPtrW(m_window, GWLP_USERDATA, 0);
        DestroyWindow(m_window);
    }
}

tl::expected<std::unique_ptr<webview_window>, shell::shell_error> webview_window::create(
    window_host& host, ICoreWebView2Environment& environment, shell::window_settings settings) {
    std::unique_ptr<webview_window> window(new webview_window(host, environment, std::move(settings)));
    auto built = window->build();
    window->m_building = false;
    // A close during the start wins over whatever the start came to: the window goes, which is
    // what was asked, and its destructor releases the webview and the window.
    if (window->m_close_requested) return std::unique_ptr<webview_window>();
    if (!built) return tl::unexpected(built.error());
    return window;
}

tl::expected<void, shell::shell_error> webview_window::build() {
    const DWORD style = window_style(m_settings);
    const auto title = widen(m_settings.title.value_or(""));
    if (!title) return tl::unexpected(shell::shell_error::window);
    const shell::logical_size inner = m_settings.inner_size.value_or(k_default_inner_size);
    m_dpi = GetDpiForSystem();
    const SIZE size = outer_size(inner, style, m_dpi);
    // Created hidden; shown once the webview is ready. While it is made, the class's procedure
    // (the system's default) answers its messages, none of which needs this object; from then on
    // the window's own procedure does, with the object stored in the window.
    HWND window = CreateWindowExW(0, k_window_class, title->c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT, size.cx,
                                  size.cy, nullptr, nullptr, GetModuleHandleW(nullptr), this);
    if (window == nullptr) return tl::unexpected(shell::shell_error::window);
    SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&window_procedure));
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    m_window = window;

    // The monitor the window opened on may scale differently from the system's default.
    if (const UINT dpi = GetDpiForWindow(m_window); dpi != 0 && dpi != m_dpi) {
        m_dpi = dpi;
        const SIZE rescaled = outer_size(inner, style, m_dpi);
        SetWindowPos(m_window, nullptr, 0, 0, rescaled.cx, rescaled.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    if (m_settings.transparent) {
        // The whole client area becomes glass, where the backdrop shows through whatever the
        // webview leaves transparent.
        const MARGINS everywhere{-1, -1, -1, -1};
        DwmExtendFrameIntoClientArea(m_window, &everywhere);
    }
    // Acrylic is the one effect Windows gives a normal window; a failure leaves the window without
    // a backdrop.
    if (std::find(m_settings.backdrop_effects.begin(), m_settings.backdrop_effects.end(),
                  shell::backdrop_effect::acrylic) != m_settings.backdrop_effects.end()) {
        apply_acrylic_backdrop(m_window);
    }

    if (auto made = make_webview(); !made) return made;
    show();
    const auto address = widen(m_settings.address.href());
    if (!address || FAILED(m_webview->Navigate(address->c_str()))) return tl::unexpected(shell::shell_error::webview);
    return {};
}

tl::expected<void, shell::shell_error> webview_window::make_webview() {
    if (auto made = create_controller(); !made) return made;
    if (auto configured = configure_webview(); !configured) return configured;
    if (auto added = add_scripts(); !added) return added;
    if (auto subscribed = subscribe(); !subscribed) return subscribed;
    if (auto framed = subscribe_frames(); !framed) return framed;
    fit_webview();
    m_controller->put_IsVisible(TRUE);
    return {};
}

void webview_window::close_webview() noexcept {
    if (m_controller) m_controller->Close();
    m_webview.reset();
    m_controller.reset();
}

// The browser process ended and took the webview with it (WebView2 moves it to its Closed state):
// the window makes a new environment and a new webview in itself, and the session loads the page
// again. The documents of the webview before are gone, its frames with them.
void webview_window::rebuild() noexcept {
    close_webview();
    m_frame_documents.clear();
    every_document_gone();
    m_building = true;
    bool made = false;
    try {
        auto environment = m_host.renew_environment();
        if (environment) {
            m_environment = *environment;
            made = m_close_requested ? false : make_webview().has_value();
        }
    } catch (...) {
        made = false;
    }
    m_building = false;
    if (!made) close_webview();
    if (m_close_requested) {
        // A close asked for while the webview was made: the window closes now, as asked.
        PostMessageW(m_window, WM_CLOSE, 0, 0);
        return;
    }
    apply(m_session.engine_rebuilt(made));
}

tl::expected<void, shell::shell_error> webview_window::create_controller() {
    auto pending = std::make_shared<completion<ICoreWebView2Controller>>();
    auto handler = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
        [pending](HRESULT status, ICoreWebView2Controller* controller) noexcept {
            // Nobody waits for a controller whose window was closed first: it is closed at once.
            if (pending->abandoned) {
                if (controller != nullptr) controller->Close();
                return S_OK;
            }
            pending->finished = true;
            pending->status = status;
            pending->result = controller;
            return S_OK;
        });
    if (!handler || FAILED(m_environment->CreateCoreWebView2Controller(m_window, handler.get())))
        return tl::unexpected(shell::shell_error::webview);
    if (!pump_until(pending->finished, m_close_requested)) {
        pending->abandoned = true;
        return tl::unexpected(shell::shell_error::webview);
    }
    if (FAILED(pending->status) || !pending->result) return tl::unexpected(shell::shell_error::webview);
    m_controller = std::move(pending->result);
    if (FAILED(m_controller->get_CoreWebView2(m_webview.put())) || !m_webview)
        return tl::unexpected(shell::shell_error::webview);
    return {};
}

tl::expected<void, shell::shell_error> webview_window::configure_webview() {
    com_ptr<ICoreWebView2Settings> settings;
    if (FAILED(m_webview->get_Settings(settings.put())) || !settings)
        return tl::unexpected(shell::shell_error::webview);
    // WebView2 turns its developer tools on by default (F12, Ctrl+Shift+I, "Inspect"); the
    // configuration says whether the application's windows have them: in development-channel
    // builds only. Set either way, and a webview that will not take the setting is no webview of
    // ours.
    if (FAILED(settings->put_AreDevToolsEnabled(m_host.config().developer_tools() ? TRUE : FALSE)))
        return tl::unexpected(shell::shell_error::webview);
    // The runtime's own error page would be committed, and seen, on every failed try of the
    // window's address before the notice replaces it; off, the runtime shows a blank page.
    if (FAILED(settings->put_IsBuiltInErrorPageEnabled(FALSE))) return tl::unexpected(shell::shell_error::webview);
    if (m_settings.user_agent) {
        // WebView2 takes the user agent whole: nothing of the browser's own remains.
        const auto user_agent = widen(*m_settings.user_agent);
        const auto with_user_agent = settings.as<ICoreWebView2Settings2>();
        if (!with_user_agent || !user_agent || FAILED(with_user_agent->put_UserAgent(user_agent->c_str()))) {
            return tl::unexpected(shell::shell_error::webview);
        }
    }
    if (m_settings.transparent) {
        const auto controller = m_controller.as<ICoreWebView2Controller2>();
        if (!controller || FAILED(controller->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{0, 0, 0, 0}))) {
            return tl::unexpected(shell::shell_error::webview);
        }
    }
    return {};
}

// The bridge first, then the window's own scripts in their order. WebView2 runs every script in
// every frame, so a script for the main frame alone checks where it runs. Loading starts only
// when the webview has taken them all.
tl::expected<void, shell::shell_error> webview_window::add_scripts() {
    std::vector<std::wstring> scripts;
    const auto bridge = widen(m_host.bridge_script());
    if (!bridge) return tl::unexpected(shell::shell_error::page_bridge);
    scripts.push_back(*bridge);
    for (const auto& script : m_settings.initialization_scripts) {
        const auto text = widen(script.main_frame_only ? shell::main_frame_only_script(script.source) : script.source);
        if (!text) return tl::unexpected(shell::shell_error::webview);
        scripts.push_back(*text);
    }
    struct added {
        bool finished = false;
        std::size_t left;
        bool failed = false;
    };
    auto pending = std::make_shared<added>();
    pending->left = scripts.size();
    for (const auto& script : scripts) {
        auto handler = make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
            [pending](HRESULT status, LPCWSTR) noexcept {
                pending->failed = pending->failed || FAILED(status);
                pending->finished = --pending->left == 0;
                return S_OK;
            });
        if (!handler || FAILED(m_webview->AddScriptToExecuteOnDocumentCreated(script.c_str(), handler.get())))
            return tl::unexpected(shell::shell_error::webview);
    }
    if (!pump_until(pending->finished, m_close_requested) || pending->failed)
        return tl::unexpected(shell::shell_error::webview);
    return {};
}

tl::expected<void, shell::shell_error> webview_window::subscribe() {
    EventRegistrationToken token{};
    auto navigation = make_handler<ICoreWebView2NavigationStartingEventHandler>(
        [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) noexcept {
            return on_navigation_starting(args);
        });
    // A frame's navigation passes the same rule as the page's.
    auto frame_navigation = make_handler<ICoreWebView2NavigationStartingEventHandler>(
        [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) noexcept {
            return on_frame_navigation_starting(args);
        });
    auto navigation_completed = make_handler<ICoreWebView2NavigationCompletedEventHandler>(
        [this](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) noexcept {
            return on_navigation_completed(args);
        });
    auto new_window = make_handler<ICoreWebView2NewWindowRequestedEventHandler>(
        [this](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) noexcept {
            return on_new_window(args);
        });
    // A page call waits for its turn in the window's queue; its command runs on the main thread.
    auto message = make_handler<ICoreWebView2WebMessageReceivedEventHandler>(
        [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) noexcept {
            take_message(args, nullptr, m_top_document);
            return S_OK;
        });
    auto resource = make_handler<ICoreWebView2WebResourceRequestedEventHandler>(
        [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) noexcept {
            return on_resource_requested(args);
        });
    auto process_failed = make_handler<ICoreWebView2ProcessFailedEventHandler>(
        [this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) noexcept { return on_process_failed(args); });
    // Which document the window shows; without these events it would never show one that the
    // shell trusts.
    auto source_changed = make_handler<ICoreWebView2SourceChangedEventHandler>(
        [this](ICoreWebView2*, ICoreWebView2SourceChangedEventArgs* args) noexcept { return on_source_changed(args); });
    auto content_loading = make_handler<ICoreWebView2ContentLoadingEventHandler>(
        [this](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs* args) noexcept {
            return on_content_loading(args);
        });
    if (!navigation || !frame_navigation || !new_window || !message || !resource || !navigation_completed ||
        !source_changed || !content_loading || FAILED(m_webview->add_NavigationStarting(navigation.get(), &token)) ||
        FAILED(m_webview->add_FrameNavigationStarting(frame_navigation.get(), &token)) ||
        FAILED(m_webview->add_NavigationCompleted(navigation_completed.get(), &token)) ||
        FAILED(m_webview->add_NewWindowRequested(new_window.get(), &token)) ||
        FAILED(m_webview->add_WebMessageReceived(message.get(), &token)) ||
        FAILED(m_webview->AddWebResourceRequestedFilter(L"varn://*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL)) ||
        FAILED(m_webview->add_WebResourceRequested(resource.get(), &token)) ||
        FAILED(m_webview->add_SourceChanged(source_changed.get(), &token)) ||
        FAILED(m_webview->add_ContentLoading(content_loading.get(), &token))) {
        return tl::unexpected(shell::shell_error::webview);
    }
    // Recovery is the one part a webview may lack: the window works without it.
    if (process_failed) m_webview->add_ProcessFailed(process_failed.get(), &token);
    // The reload keys go to the window's session, which acts after the key's event has returned.
    auto key = make_handler<ICoreWebView2AcceleratorKeyPressedEventHandler>(
        [this](ICoreWebView2Controller*, ICoreWebView2AcceleratorKeyPressedEventArgs* args) noexcept {
            return on_key(args);
        });
    if (key) m_controller->add_AcceleratorKeyPressed(key.get(), &token);
    return {};
}

// Frames post their messages on objects of their own, which exist from the frame's creation and
// stay through the frame's own navigations: each new document of a frame is a document of its own
// for the calls.
tl::expected<void, shell::shell_error> webview_window::subscribe_frames() {
    EventRegistrationToken token{};
    const auto with_frames = m_webview.as<ICoreWebView2_4>();
    if (!with_frames) return tl::unexpected(shell::shell_error::page_bridge);
    auto frame_message = make_handler<ICoreWebView2FrameWebMessageReceivedEventHandler>(
        [this](ICoreWebView2Frame* sender, ICoreWebView2WebMessageReceivedEventArgs* args) noexcept {
            com_ptr<ICoreWebView2Frame2> frame;
            if (!sender || FAILED(sender->QueryInterface(IID_PPV_ARGS(frame.put())))) return S_OK;
            take_message(args, std::move(frame), frame_document(sender));
            return S_OK;
        });
    // A removed frame's document is gone, and so are its calls still waiting.
    auto on_frame_destroyed =
        make_handler<ICoreWebView2FrameDestroyedEventHandler>([this](ICoreWebView2Frame* sender, IUnknown*) noexcept {
            this->frame_destroyed(sender);
            return S_OK;
        });
    auto on_frame_content = make_handler<ICoreWebView2FrameContentLoadingEventHandler>(
        [this](ICoreWebView2Frame* sender, ICoreWebView2ContentLoadingEventArgs*) noexcept {
            this->frame_document_replaced(sender);
            return S_OK;
        });
    auto download = make_handler<ICoreWebView2DownloadStartingEventHandler>(
        [this](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) noexcept {
            return on_download_starting(args);
        });
    if (!download || FAILED(with_frames->add_DownloadStarting(download.get(), &token)))
        return tl::unexpected(shell::shell_error::webview);
    auto on_frame_created = make_handler<ICoreWebView2FrameCreatedEventHandler>(
        [this, frame_message, on_frame_destroyed, on_frame_content](ICoreWebView2*,
                                                                    ICoreWebView2FrameCreatedEventArgs* args) noexcept {
            com_ptr<ICoreWebView2Frame> frame;
            EventRegistrationToken ignored{};
            if (FAILED(args->get_Frame(frame.put())) || !frame) return S_OK;
            try {
                this->frame_created(frame.get());
            } catch (...) {
                return S_OK;  // the frame's calls are not taken: the bridge refuses them in time
            }
            frame->add_Destroyed(on_frame_destroyed.get(), &ignored);
            if (const auto messages = frame.as<ICoreWebView2Frame2>()) {
                messages->add_WebMessageReceived(frame_message.get(), &ignored);
                messages->add_ContentLoading(on_frame_content.get(), &ignored);
            }
            return S_OK;
        });
    if (!frame_message || !on_frame_destroyed || !on_frame_content || !on_frame_created ||
        FAILED(with_frames->add_FrameCreated(on_frame_created.get(), &token)))
        return tl::unexpected(shell::shell_error::page_bridge);
    return {};
}

void webview_window::show() noexcept {
    ShowWindow(m_window, m_settings.maximized ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL);
    UpdateWindow(m_window);
}

void webview_window::fit_webview() noexcept {
    RECT client{};
    if (m_controller && GetClientRect(m_window, &client)) m_controller->put_Bounds(client);
}

LRESULT CALLBACK webview_window::window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept {
    auto* self = reinterpret_cast<webview_window*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self == nullptr) return DefWindowProcW(window, message, wparam, lparam);
    return self->handle_message(message, wparam, lparam);
}

LRESULT webview_window::handle_message(UINT message, WPARAM wparam, LPARAM lparam) noexcept {
    switch (message) {
        case WM_SIZE: fit_webview(); return 0;
        case WM_MOVE:
            if (m_controller) m_controller->NotifyParentWindowPositionChanged();
            return 0;
        case WM_GETMINMAXINFO:
            if (m_settings.min_inner_size) {
                const SIZE least = outer_size(*m_settings.min_inner_size, window_style(m_settings), m_dpi);
                auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
                info->ptMinTrackSize = {least.cx, least.cy};
            }
            return 0;
        case WM_DPICHANGED: {
            m_dpi = HIWORD(wparam);
            const auto* suggested = reinterpret_cast<const RECT*>(lparam);
            SetWindowPos(m_window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                         suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case WM_SETFOCUS:
            if (m_controller) m_controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
            return 0;
        case WM_ERASEBKGND:
            if (!m_settings.transparent) break;
            // Black is clear glass in the extended frame.
            if (RECT client{}; GetClientRect(m_window, &client)) {
                FillRect(reinterpret_cast<HDC>(wparam), &client, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
            }
            return 1;
        case WM_TIMER:
            if (wparam == k_turn_timer) {
                take_turn();
                return 0;
            }
            for (std::size_t i = 0; i < std::size(k_session_timer_kinds); ++i) {
                if (wparam != k_session_timers + i) continue;
                KillTimer(m_window, wparam);
                apply(m_session.timer_fired(k_session_timer_kinds[i]));
                return 0;
            }
            break;
        case WM_CLOSE: {
            if (m_building) {
                m_close_requested = true;
                return 0;
            }
            // No page call runs any more: the window closes after the one that ran when the
            // request came, whatever else waits. The queue is closed before it hands its calls
            // back, so that even without memory for them nothing runs; they go with the window.
            KillTimer(m_window, k_turn_timer);
            m_turn_pending = false;
            try {
                auto waiting = m_calls.close();
            } catch (...) {}
            apply(m_session.close_requested());
            break;
        }
        case WM_QUERYENDSESSION:
            // Nothing of the window's refuses the end of the session or Restart Manager's close.
            return TRUE;
        case WM_ENDSESSION:
            // The user logs off, Windows shuts down, or Restart Manager closes the program for an
            // update (ENDSESSION_CLOSEAPP): the window closes now, as on a close request, and the
            // program ends with 0. Restart Manager starts it again if it was registered
            // (win32_shell.cpp).
            if (wparam == FALSE) return 0;
            return handle_message(WM_CLOSE, 0, 0);
        case WM_DESTROY:
            KillTimer(m_window, k_turn_timer);
            for (std::size_t i = 0; i < std::size(k_session_timer_kinds); ++i)
                KillTimer(m_window, k_session_timers + i);
            close_webview();
            return 0;
        case WM_NCDESTROY: {
            const LRESULT result = DefWindowProcW(m_window, message, wparam, lparam);
            m_window = nullptr;
            m_host.window_destroyed(*this);  // frees this object
            return result;
        }
        default: break;
    }
    return DefWindowProcW(m_window, message, wparam, lparam);
}

// What the session answers, carried out with WebView2's means. Each timer kind is a window timer
// of its own, whose message comes after every other message of the thread.
void webview_window::apply(const shell::session_actions& actions) noexcept {
    using kind = shell::session_action::kind;
    for (const shell::session_action& action : actions) {
        switch (action.what) {
            case kind::show_notice: show_notice(); break;
            case kind::load:
            case kind::return_to: navigate(action.address); break;
            case kind::reload:
                // WebView2 has no reload that bypasses its cache; the key the window maps is F5.
                if (m_webview) m_webview->Reload();
                break;
            case kind::start_timer:
            case kind::stop_timer: {
                const auto index = static_cast<std::size_t>(
                    std::find(std::begin(k_session_timer_kinds), std::end(k_session_timer_kinds), action.timer) -
                    std::begin(k_session_timer_kinds));
                if (m_window == nullptr || index >= std::size(k_session_timer_kinds)) break;
                if (action.what == kind::stop_timer) {
                    KillTimer(m_window, k_session_timers + index);
                    break;
                }
                const auto delay = std::max<long long>(action.delay.count(), USER_TIMER_MINIMUM);
                // A timer that cannot be set is a try that never comes: its time is taken as come.
                if (SetTimer(m_window, k_session_timers + index, static_cast<UINT>(delay), nullptr) == 0)
                    PostMessageW(m_window, WM_TIMER, k_session_timers + index, 0);
                break;
            }
            case kind::rebuild: rebuild(); break;
            case kind::documents_gone: every_document_gone(); break;
        }
    }
}

}  // namespace varn::win32
