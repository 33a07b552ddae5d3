#include "webview_window.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string_view>
#include <utility>

#include "backdrop.hpp"
#include "download_rule.hpp"
#include "local_request.hpp"
#include "navigation_rule.hpp"
#include "notice.hpp"
#include "page_message.hpp"
#include "permissions.hpp"
#include "web_message.hpp"
#include "wide_text.hpp"

// After <windows.h>, whose declarations they use.
#include <dwmapi.h>
#include <objbase.h>

namespace varn::win32 {
namespace {

// The icon group of the executable's resources.
constexpr WORD k_icon_resource = 32512;
// The window's timer that reloads the page after its process ended.
constexpr UINT_PTR k_recovery_timer = 1;
// The window's timer that gives the next page call its turn. A timer's message comes after every
// other message of the thread, input and painting among them, so the window's own events (a close
// request above all) are handled between two commands, and every call sent while a command ran is
// in the queue before the next one runs.
constexpr UINT_PTR k_turn_timer = 2;
// The window's timer that tries its own address again while it shows the notice.
constexpr UINT_PTR k_retry_timer = 3;
// Without a size of its own, a window opens at this logical size.
constexpr shell::logical_size k_default_inner_size{800, 600};

struct co_task_free {
    void operator()(void* memory) const noexcept { CoTaskMemFree(memory); }
};
using co_task_text = std::unique_ptr<wchar_t, co_task_free>;

// A string property of the webview's, as UTF-8; nullopt when it could not be read.
template <class Getter>
std::optional<std::string> read_text(Getter getter) {
    LPWSTR raw = nullptr;
    const HRESULT result = getter(&raw);
    const co_task_text text(raw);
    if (FAILED(result) || text == nullptr) return std::nullopt;
    return narrow(text.get());
}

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
      m_calls(host.command_time_bound()),
      m_top_document(m_next_document++) {}

webview_window::~webview_window() {
    if (m_controller) m_controller->Close();
    m_webview.reset();
    m_controller.reset();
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

    if (auto made = create_controller(); !made) return made;
    if (auto configured = configure_webview(); !configured) return configured;
    if (auto added = add_scripts(); !added) return added;
    if (auto subscribed = subscribe(); !subscribed) return subscribed;
    fit_webview();
    m_controller->put_IsVisible(TRUE);
    show();
    const auto address = widen(m_settings.address.href());
    if (!address || FAILED(m_webview->Navigate(address->c_str()))) return tl::unexpected(shell::shell_error::webview);
    return {};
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
        [this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) noexcept {
            forget_shown_document(args);
            return on_process_failed(args);
        });
    if (!navigation || !frame_navigation || !new_window || !message || !resource ||
        FAILED(m_webview->add_NavigationStarting(navigation.get(), &token)) ||
        FAILED(m_webview->add_FrameNavigationStarting(frame_navigation.get(), &token)) ||
        FAILED(m_webview->add_NewWindowRequested(new_window.get(), &token)) ||
        FAILED(m_webview->add_WebMessageReceived(message.get(), &token)) ||
        FAILED(m_webview->AddWebResourceRequestedFilter(L"varn://*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL)) ||
        FAILED(m_webview->add_WebResourceRequested(resource.get(), &token))) {
        return tl::unexpected(shell::shell_error::webview);
    }
    // Recovery is the one part a webview may lack: the window works without it.
    if (process_failed) m_webview->add_ProcessFailed(process_failed.get(), &token);
    if (navigation_completed) m_webview->add_NavigationCompleted(navigation_completed.get(), &token);
    // The reload keys try the window's own address at once where it shows the notice; elsewhere
    // the webview reloads the page as it always does.
    auto key = make_handler<ICoreWebView2AcceleratorKeyPressedEventHandler>(
        [this](ICoreWebView2Controller*, ICoreWebView2AcceleratorKeyPressedEventArgs* args) noexcept {
            COREWEBVIEW2_KEY_EVENT_KIND kind{};
            UINT key_code = 0;
            if (args == nullptr || FAILED(args->get_KeyEventKind(&kind)) || FAILED(args->get_VirtualKey(&key_code)))
                return S_OK;
            const bool reload = key_code == VK_F5 || (key_code == 'R' && (GetKeyState(VK_CONTROL) & 0x8000) != 0);
            if (kind == COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN && reload && (m_shows_notice || m_retry_pending)) {
                args->put_Handled(TRUE);
                retry_now();
            }
            return S_OK;
        });
    if (key) m_controller->add_AcceleratorKeyPressed(key.get(), &token);

    // Frames post their messages on objects of their own, which exist from the frame's creation.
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
    auto download = make_handler<ICoreWebView2DownloadStartingEventHandler>(
        [this](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) noexcept {
            return on_download_starting(args);
        });
    if (!download || FAILED(with_frames->add_DownloadStarting(download.get(), &token)))
        return tl::unexpected(shell::shell_error::webview);
    auto on_frame_created = make_handler<ICoreWebView2FrameCreatedEventHandler>(
        [this, frame_message, on_frame_destroyed](ICoreWebView2*, ICoreWebView2FrameCreatedEventArgs* args) noexcept {
            com_ptr<ICoreWebView2Frame> frame;
            EventRegistrationToken ignored{};
            if (FAILED(args->get_Frame(frame.put())) || !frame) return S_OK;
            try {
                this->frame_created(frame.get());
            } catch (...) {
                return S_OK;  // the frame's calls are not taken: the bridge refuses them in time
            }
            frame->add_Destroyed(on_frame_destroyed.get(), &ignored);
            if (const auto messages = frame.as<ICoreWebView2Frame2>())
                messages->add_WebMessageReceived(frame_message.get(), &ignored);
            return S_OK;
        });
    if (!frame_message || !on_frame_destroyed || !on_frame_created ||
        FAILED(with_frames->add_FrameCreated(on_frame_created.get(), &token)))
        return tl::unexpected(shell::shell_error::page_bridge);

    // Which document the window shows; without these events it would never show one that the
    // shell trusts.
    auto source_changed = make_handler<ICoreWebView2SourceChangedEventHandler>(
        [this](ICoreWebView2*, ICoreWebView2SourceChangedEventArgs* args) noexcept { return on_source_changed(args); });
    auto content_loading = make_handler<ICoreWebView2ContentLoadingEventHandler>(
        [this](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs* args) noexcept {
            return on_content_loading(args);
        });
    if (!source_changed || !content_loading || FAILED(m_webview->add_SourceChanged(source_changed.get(), &token)) ||
        FAILED(m_webview->add_ContentLoading(content_loading.get(), &token))) {
        return tl::unexpected(shell::shell_error::webview);
    }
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

// The address of the document the window shows, which every decision about that document reads
// (the command's origin test, downloads). Not the webview's Source: WebView2 documents that Source
// changes with SourceChanged, which comes after NavigationStarting and before ContentLoading, and
// promises nothing about when in that span; during a history navigation it may name the page
// being gone to while the page before it is still shown and running. The document is the one
// whose content began to load (ContentLoading), under the Source of that moment, kept up to date
// by navigations within it (SourceChanged for no new document).
std::optional<std::string> webview_window::current_address() const { return m_shown_address; }

// A navigation within the document the window shows (a fragment, the history API): the same
// document under its new address. One to a new document changes nothing yet: its page has not
// replaced the shown one.
HRESULT webview_window::on_source_changed(ICoreWebView2SourceChangedEventArgs* args) noexcept {
    BOOL new_document = TRUE;
    if (args == nullptr || FAILED(args->get_IsNewDocument(&new_document)) || new_document || !m_shown_address ||
        !m_webview) {
        return S_OK;
    }
    try {
        m_shown_address = read_text([this](LPWSTR* out) { return m_webview->get_Source(out); });
    } catch (...) {
        m_shown_address.reset();
    }
    return S_OK;
}

// The new document's content begins to load: from now on it is the one the window shows. The
// webview's own error page is no page of any address.
// The document before is gone with its calls still waiting, and the next document's calls are its
// own.
HRESULT webview_window::on_content_loading(ICoreWebView2ContentLoadingEventArgs* args) noexcept {
    document_gone(m_top_document);
    m_top_document = m_next_document++;
    BOOL error_page = TRUE;
    try {
        if (args == nullptr || FAILED(args->get_IsErrorPage(&error_page)) || error_page || !m_webview)
            m_shown_address.reset();
        else
            m_shown_address = read_text([this](LPWSTR* out) { return m_webview->get_Source(out); });
    } catch (...) {
        m_shown_address.reset();
    }
    return S_OK;
}

// The page's process (or the whole browser) ended and took the document with it: the window shows
// none until its next document loads.
void webview_window::forget_shown_document(ICoreWebView2ProcessFailedEventArgs* args) noexcept {
    COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
    if (args != nullptr && SUCCEEDED(args->get_ProcessFailedKind(&kind)) &&
        (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED ||
         kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED)) {
        m_shown_address.reset();
    }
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
            if (wparam == k_retry_timer) {
                retry_now();
                return 0;
            }
            if (wparam != k_recovery_timer) break;
            recover();
            return 0;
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
            break;
        }
        case WM_DESTROY:
            KillTimer(m_window, k_recovery_timer);
            KillTimer(m_window, k_turn_timer);
            KillTimer(m_window, k_retry_timer);
            if (m_controller) m_controller->Close();
            m_webview.reset();
            m_controller.reset();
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

bool webview_window::allows_navigation(LPCWSTR uri) const noexcept {
    try {
        const auto text = uri ? narrow(uri) : std::nullopt;
        return text && shell::allows_navigation(*text, m_settings.on_navigation);
    } catch (...) {
        return false;
    }
}

// A refused navigation is cancelled before it starts, so the page shown stays as it was. The one
// navigation the rule does not decide is the notice that the window asked for itself: WebView2
// gives a document made from a string the address about:blank (or a data: address of its text).
HRESULT webview_window::on_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args) noexcept {
    if (args == nullptr) return S_OK;
    LPWSTR raw = nullptr;
    const HRESULT read = args->get_Uri(&raw);
    const co_task_text uri(raw);
    if (SUCCEEDED(read) && uri && m_notice_pending) {
        const std::wstring_view address(uri.get());
        if (address == L"about:blank" || address.starts_with(L"data:text/html")) {
            m_notice_pending = false;
            m_notice_started = true;
            return S_OK;
        }
    }
    if (FAILED(read) || !allows_navigation(uri.get())) {
        args->put_Cancel(TRUE);
        return S_OK;
    }
    m_notice_started = false;
    return S_OK;
}

HRESULT webview_window::on_frame_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args) const noexcept {
    if (args == nullptr) return S_OK;
    LPWSTR raw = nullptr;
    const HRESULT read = args->get_Uri(&raw);
    const co_task_text uri(raw);
    if (FAILED(read) || !allows_navigation(uri.get())) args->put_Cancel(TRUE);
    return S_OK;
}

// The webview's own error page is never left on the screen. A navigation of the window's document
// that failed shows the shell's notice in its place and the window tries its own address again; a
// navigation that was cancelled (by the rule, or replaced by another) leaves the page the window
// shows, and a window that shows none gets the notice too.
HRESULT webview_window::on_navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args) noexcept {
    BOOL success = FALSE;
    if (args == nullptr || FAILED(args->get_IsSuccess(&success))) return S_OK;
    if (success) {
        m_shows_notice = std::exchange(m_notice_started, false);
        try {
            LPWSTR raw = nullptr;
            const HRESULT read = m_webview ? m_webview->get_Source(&raw) : E_FAIL;
            const co_task_text shown(raw);
            m_shows_allowed = !m_shows_notice && SUCCEEDED(read) && allows_navigation(shown.get());
        } catch (...) {
            m_shows_allowed = false;
        }
        // A page of an allowed host ends a row of failed tries.
        if (m_shows_allowed) m_retry_delays.reset();
        return S_OK;
    }
    COREWEBVIEW2_WEB_ERROR_STATUS status{};
    if (FAILED(args->get_WebErrorStatus(&status))) status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
    if (status == COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED) {
        // The notice or the recovery on its way replaced it; or the page shown stays.
        if (m_notice_pending || m_notice_started || m_recovery_pending || m_shows_allowed) return S_OK;
    }
    m_notice_started = false;
    show_notice();
    return S_OK;
}

// The notice is the local origin's page as that origin serves it, fresh nonces and policy written
// into the document, since a document made from a string has no response headers. Its address is
// about:blank: no page of an allowed host, so the permission layer grants it nothing, and the
// bridge script defines nothing there. Then the window's address is tried again, after the next
// delay.
void webview_window::show_notice() noexcept {
    try {
        if (m_webview) {
            const auto document = shell::notice_document(m_host.config());
            const auto text = document ? widen(*document) : std::nullopt;
            if (text && SUCCEEDED(m_webview->NavigateToString(text->c_str()))) m_notice_pending = true;
        }
    } catch (...) {}
    schedule_retry();
}

// The crash recovery, when it waits, tries an address itself.
void webview_window::schedule_retry() noexcept {
    if (m_retry_pending || m_recovery_pending || m_window == nullptr) return;
    const auto delay = m_retry_delays.next(shell::retry_delays::clock::now());
    m_retry_pending = SetTimer(m_window, k_retry_timer, static_cast<UINT>(delay.count()), nullptr) != 0;
}

void webview_window::retry_now() noexcept {
    if (m_window != nullptr) KillTimer(m_window, k_retry_timer);
    m_retry_pending = false;
    m_notice_pending = false;
    const auto address = widen(m_settings.address.href());
    if (address && m_webview) m_webview->Navigate(address->c_str());
}

// The window never opens another (backend_traits.hpp): the callback is told, and the request is
// handled here, so that the webview opens no window of its own and hands nothing to the system's
// browser.
HRESULT webview_window::on_new_window(ICoreWebView2NewWindowRequestedEventArgs* args) const noexcept {
    if (args == nullptr) return S_OK;
    args->put_Handled(TRUE);
    try {
        const auto uri = read_text([args](LPWSTR* out) { return args->get_Uri(out); });
        // One window (backend_traits.hpp): the rule denies whatever the callback answers.
        (void)shell::decide_new_window(uri.value_or(""), m_settings.on_new_window);
    } catch (...) {}
    return S_OK;
}

// The caller is the document WebView2 names as the message's source; nothing the page sent says
// who it is. A message that is no call of this run's bridge gets no answer, nor does one of a
// top-level document the window no longer shows; a call beyond the window's bound is refused at
// once, with the text the page's bridge gives calls beyond its limits. A call is made under the
// document the window shows when the call arrives; that document's replacement lets it go, so no
// command runs for a document that is gone, and no answer reaches the one after it.
void webview_window::take_message(ICoreWebView2WebMessageReceivedEventArgs* args, com_ptr<ICoreWebView2Frame2> frame,
                                  std::uint64_t document) noexcept {
    try {
        if (args == nullptr) return;
        auto source = read_text([args](LPWSTR* out) { return args->get_Source(out); });
        LPWSTR raw = nullptr;
        const HRESULT read = args->TryGetWebMessageAsString(&raw);
        const co_task_text message(raw);
        auto text = SUCCEEDED(read) ? web_message_text(message.get()) : std::nullopt;
        if (!source || !text) return;
        if (!frame && !shell::from_shown_document(*source, m_shown_address)) return;
        const auto call = shell::read_page_message(*text, m_host.run_key());
        if (!call) return;
        waiting_call waiting{std::move(*text), std::move(*source), std::move(frame), call->id, call->command};
        const waiting_call refused{{}, {}, waiting.frame, call->id, call->command};
        // While the window is idle the call runs at once, and its answer goes back within the event
        // that brought it; after a command that held the window, calls wait for their turn.
        const bool at_once = m_calls.idle();
        switch (m_calls.admit(std::move(waiting), document, call->command)) {
            case call_queue::admission::queued:
                if (at_once)
                    take_turn();
                else
                    schedule_turn();
                break;
            case call_queue::admission::full:
                post_reply(refused, shell::page_message_reply(call->id, shell::refuse_call(call->command)));
                break;
            case call_queue::admission::closing: break;
        }
    } catch (...) {}
}

void webview_window::schedule_turn() noexcept {
    // A window held by a long command comes back to the queue once more, to find it idle.
    if (m_turn_pending || (m_calls.empty() && !m_calls.held()) || m_window == nullptr) return;
    m_turn_pending = SetTimer(m_window, k_turn_timer, USER_TIMER_MINIMUM, nullptr) != 0;
}

// One command per turn; answers that need no command (shared with a call that ran out of time)
// go out together.
void webview_window::take_turn() noexcept {
    KillTimer(m_window, k_turn_timer);
    m_turn_pending = false;
    try {
        while (auto turn = m_calls.next()) {
            if (turn->what == call_queue::turn::kind::answer) {
                post_reply(turn->call, shell::page_message_reply(turn->call.id, turn->answer));
                continue;
            }
            const config::app_config& configuration = m_host.config();
            const shell::page_message_context context{m_host.run_key(),       turn->call.source, *this,
                                                      configuration.grants(), m_host.handler(),  !turn->call.frame};
            const auto started = std::chrono::steady_clock::now();
            const auto answer = shell::run_page_message(turn->call.text, context);
            m_calls.finished(turn->command, answer ? answer->result : shell::refuse_call(""),
                             std::chrono::steady_clock::now() - started);
            if (answer) post_reply(turn->call, answer->reply);
            break;
        }
    } catch (...) {}
    schedule_turn();
}

void webview_window::post_reply(const waiting_call& call, const std::string& reply) noexcept {
    try {
        const auto text = widen(reply);
        if (!text) return;
        if (call.frame)
            call.frame->PostWebMessageAsJson(text->c_str());
        else if (m_webview)
            m_webview->PostWebMessageAsJson(text->c_str());
    } catch (...) {}
}

void webview_window::let_go(std::vector<waiting_call> calls) noexcept { calls.clear(); }

void webview_window::document_gone(std::uint64_t document) noexcept {
    try {
        let_go(m_calls.document_gone(document));
    } catch (...) {}
}

std::uint64_t webview_window::frame_created(ICoreWebView2Frame* frame) {
    const std::uint64_t document = m_next_document++;
    m_frame_documents.emplace_back(frame, document);
    return document;
}

void webview_window::frame_destroyed(ICoreWebView2Frame* frame) noexcept {
    const auto found = std::find_if(m_frame_documents.begin(), m_frame_documents.end(),
                                    [frame](const auto& known) { return known.first == frame; });
    if (found == m_frame_documents.end()) return;
    const std::uint64_t document = found->second;
    m_frame_documents.erase(found);
    document_gone(document);
}

// A frame the window did not see created (none should be) shares one document number, which no
// frame's removal lets go.
std::uint64_t webview_window::frame_document(ICoreWebView2Frame* frame) const noexcept {
    const auto found = std::find_if(m_frame_documents.begin(), m_frame_documents.end(),
                                    [frame](const auto& known) { return known.first == frame; });
    return found == m_frame_documents.end() ? 0 : found->second;
}

// The local origin's answer (local_request.hpp); a request of any other scheme is left to the
// webview.
HRESULT webview_window::on_resource_requested(ICoreWebView2WebResourceRequestedEventArgs* args) const noexcept {
    try {
        com_ptr<ICoreWebView2WebResourceRequest> request;
        if (args == nullptr || FAILED(args->get_Request(request.put())) || !request) return S_OK;
        const auto uri = read_text([&request](LPWSTR* out) { return request->get_Uri(out); });
        const auto answer = uri ? shell::answer_local_request(m_host.config(), *uri) : std::nullopt;
        if (!answer) return S_OK;
        const auto headers = widen(shell::header_lines(answer->headers));
        const auto reason = widen(answer->reason);
        if (!headers || !reason) return S_OK;
        com_ptr<IStream> body;
        if (answer->status == 200 &&
            (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, body.put())) ||
             FAILED(body->Write(answer->body.data(), static_cast<ULONG>(answer->body.size()), nullptr)) ||
             FAILED(body->Seek(LARGE_INTEGER{}, STREAM_SEEK_SET, nullptr)))) {
            return S_OK;
        }
        com_ptr<ICoreWebView2WebResourceResponse> response;
        m_environment->CreateWebResourceResponse(body.get(), answer->status, reason->c_str(), headers->c_str(),
                                                 response.put());
        if (response) args->put_Response(response.get());
    } catch (...) {}
    return S_OK;
}

// The page's process ended (crashed, killed, out of memory) and the window shows the webview's
// error page. The page it showed comes back if the navigation rule allows it, else the window's
// start address, with the page script and the bridge as on any load. The browser process ending
// takes the whole webview with it, which this window does not rebuild.
HRESULT webview_window::on_process_failed(ICoreWebView2ProcessFailedEventArgs* args) noexcept {
    COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
    if (args == nullptr || FAILED(args->get_ProcessFailedKind(&kind)) ||
        kind != COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED || m_recovery_pending) {
        return S_OK;
    }
    // The process's documents are gone with it, and so are the calls they made.
    try {
        let_go(m_calls.every_document_gone());
    } catch (...) {}
    try {
        const auto shown = read_text([this](LPWSTR* out) { return m_webview->get_Source(out); });
        auto address = widen(shell::reload_address(shown, m_settings.address, m_settings.on_navigation));
        if (!address) return S_OK;
        m_recovery_address = std::move(*address);
    } catch (...) {
        return S_OK;
    }
    const auto delay = m_recovery.next(shell::recovery_backoff::clock::now());
    m_recovery_pending = SetTimer(m_window, k_recovery_timer, static_cast<UINT>(delay.count()), nullptr) != 0;
    // The recovery tries the address itself; meanwhile the window shows the notice, not the
    // webview's picture of the page that ended.
    if (m_retry_pending) {
        KillTimer(m_window, k_retry_timer);
        m_retry_pending = false;
    }
    show_notice();
    return S_OK;
}

// A download goes ahead, through the runtime's own download interface, only as the download rule
// allows (download_rule.hpp). WebView2 does not say which frame started a download, so the file's
// origin stands in for it: a sign-in frame inside a QELO page can start none. Everything else is
// cancelled before anything is written.
HRESULT webview_window::on_download_starting(ICoreWebView2DownloadStartingEventArgs* args) const noexcept {
    if (args == nullptr) return S_OK;
    bool allowed = false;
    try {
        com_ptr<ICoreWebView2DownloadOperation> operation;
        std::optional<std::string> file;
        if (SUCCEEDED(args->get_DownloadOperation(operation.put())) && operation)
            file = read_text([&operation](LPWSTR* out) { return operation->get_Uri(out); });
        allowed = file && shell::allows_download(m_settings.label, current_address(), *file, m_host.config().grants());
    } catch (...) {
        allowed = false;
    }
    if (!allowed) args->put_Cancel(TRUE);
    return S_OK;
}

void webview_window::recover() noexcept {
    KillTimer(m_window, k_recovery_timer);
    m_recovery_pending = false;
    m_notice_pending = false;
    if (m_webview) m_webview->Navigate(m_recovery_address.c_str());
}

}  // namespace varn::win32
