/*
 * Plays the WebView2 objects for a test: an environment makes a controller, which owns a webview
 * with its settings, frames and a plain child window. Calls from the backend are checked, written
 * to the shared session as JSON lines and mostly just remembered. In the other direction, methods
 * such as navigation, message and resource build an arguments object, raise the matching handler
 * list, then read back what the handlers set and return it as a JSON line. A webview attaches
 * itself to the session when built and detaches on close and on destruction. Its m_source is the
 * newest address and m_shown the one on display; the two differ while a navigation waits for its
 * content.
 */
#include "objects.hpp"

#include <utility>

namespace varn::standin {
namespace {

using json = nlohmann::json;

// Window classes are registered by name for the module, so the views of several webviews share
// this one; view_window::create accepts that it exists already.
constexpr wchar_t k_view_class[] = L"varn-standin-view";
// The stand-in's page: a dark slate with the address it shows.
constexpr COLORREF k_view_colour = RGB(38, 50, 56);
constexpr COLORREF k_text_colour = RGB(224, 230, 233);

// After Close, as the real controller and webview answer.
const HRESULT k_closed = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

// Hands out an interface pointer by the COM rule: the caller gets a reference of its own and must
// release it. A null object is a valid answer, not an error: get_Response before any put_Response
// stores nullptr and returns S_OK.
template <class Object, class Interface>
HRESULT give(Object* object, Interface** out) noexcept {
    if (out == nullptr) return E_POINTER;
    *out = object;
    if (object != nullptr) object->AddRef();
    return S_OK;
}

// The flag getters of the argument classes go through here, so the null check and the step from
// bool to exactly TRUE or FALSE stand in one place.
HRESULT give_flag(bool value, BOOL* out) noexcept {
    if (out == nullptr) return E_POINTER;
    *out = value ? TRUE : FALSE;
    return S_OK;
}

// Gives the edges and also the size worked out from them, so a trace can be checked either way:
// left 10 and right 110 give width 100. Nothing is clamped, so a rectangle whose edges are swapped
// shows a negative size.
json rect_line(const RECT& r) {
    return {{"left", r.left},
            {"top", r.top},
            {"right", r.right},
            {"bottom", r.bottom},
            {"width", r.right - r.left},
            {"height", r.bottom - r.top}};
}

// A WebView2 resource filter: '*' matches any run of characters, everything else itself.
bool matches(std::wstring_view pattern, std::wstring_view text) {
    // p and t walk the pattern and the text. star is the place of the last '*' passed, and resume
    // the text position up to which that '*' has swallowed characters; npos means that no '*' was
    // seen yet.
    std::size_t p = 0, t = 0, star = std::wstring_view::npos, resume = 0;
    // Greedy match that backs up only to the last '*'. Pattern "a*c" on "abcc": 'a' matches, '*'
    // first takes nothing, 'b' fails and is swallowed, the first 'c' matches but text is left, so
    // the star swallows that 'c' too, and the second 'c' ends both: true.
    while (t < text.size()) {
        // This test comes before the literal one, so a '*' in the pattern is a wildcard even where
        // the text has a '*' at the same place.
        if (p < pattern.size() && pattern[p] == L'*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::wstring_view::npos) {
            // The characters after the star did not fit here: let the star take one more character
            // and try the rest of the pattern again from there. resume grows with each retry, so
            // the loop ends.
            p = star + 1;
            t = ++resume;
        } else {
            // A mismatch with no star before it cannot be mended by any other split, so the answer
            // is final.
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == L'*') ++p;
    // The text is used up; it matches only if the pattern is too, once stars at its end, which may
    // stand for nothing, are skipped. "ab" against the text "a" stops with p at 1 and fails.
    return p == pattern.size();
}

// A header block as WebView2 takes it, "Name: value" lines parted by CRLF, one entry a line.
json header_lines(std::string_view headers) {
    // Splits at LF and then drops one CR at the end, so both CRLF and bare LF work. "A: 1\r\nB: 2"
    // gives "A: 1" and "B: 2"; empty lines, such as the one after a closing CRLF, add no entry,
    // and an empty block gives an empty array.
    json lines = json::array();
    while (!headers.empty()) {
        auto end = headers.find('\n');
        std::string_view line = headers.substr(0, end);
        // Without a further LF, end is npos: substr has then taken the whole rest, and the view
        // must be emptied here. Adding 1 to npos would wrap round to 0, remove nothing and loop
        // for ever.
        headers.remove_prefix(end == std::string_view::npos ? headers.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) lines.push_back(std::string(line));
    }
    return lines;
}

// ---- Event arguments ------------------------------------------------------------------------

class navigation_args final : public com_object<ICoreWebView2NavigationStartingEventArgs> {
public:
    navigation_args(std::wstring uri, bool redirected, bool user) noexcept
        : m_uri(std::move(uri)), m_redirected(redirected), m_user(user) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return hand_out(m_uri, uri); }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override { return give_flag(m_user, value); }
    HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* value) override { return give_flag(m_redirected, value); }
    HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* value) override { return give_flag(m_cancel, value); }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
        // Any non-zero BOOL counts as true, so the getter later answers with exactly TRUE.
        m_cancel = value != FALSE;
        return S_OK;
    }
    [[nodiscard]] bool cancelled() const noexcept { return m_cancel; }

private:
    std::wstring m_uri;
    bool m_redirected;
    bool m_user;
    bool m_cancel = false;
};

// Carries the two answers a handler can give to a window request, handled and a window of its own.
// webview::new_window reads them after the raise and reports them separately, as one may be set
// without the other.
class new_window_args final : public com_object<ICoreWebView2NewWindowRequestedEventArgs> {
public:
    new_window_args(std::wstring uri, bool user) noexcept : m_uri(std::move(uri)), m_user(user) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return hand_out(m_uri, uri); }
    HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* window) override {
        // The ComPtr takes its own reference and lets go of the window set before, so the handler
        // may release its pointer after the call. Passing null clears the window, and
        // has_new_window is then false again.
        m_new_window = window;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** window) override {
        return give(m_new_window.Get(), window);
    }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
        m_handled = value != FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* value) override { return give_flag(m_handled, value); }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override { return give_flag(m_user, value); }
    [[nodiscard]] bool handled() const noexcept { return m_handled; }
    [[nodiscard]] bool has_new_window() const noexcept { return m_new_window != nullptr; }

private:
    std::wstring m_uri;
    bool m_user;
    bool m_handled = false;
    ComPtr<ICoreWebView2> m_new_window;
};

// A message has a JSON form and, only when the page posted a string, a string form. The optional
// member tells these cases apart, so an empty string is still a string.
class message_args final : public com_object<ICoreWebView2WebMessageReceivedEventArgs> {
public:
    message_args(std::wstring source, web_message message) noexcept
        : m_source(std::move(source)), m_message(std::move(message)) {}
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* value) override { return hand_out(m_source, value); }
    HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* value) override { return hand_out(m_message.json, value); }
    HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* value) override {
        if (value == nullptr) return E_POINTER;
        // For a message that is no string the call fails, and the output is set to null first so
        // that a caller who frees it whatever the result does no harm. A handler is expected to
        // try this and fall back to the JSON.
        if (!m_message.string) {
            *value = nullptr;
            return E_INVALIDARG;
        }
        return hand_out(*m_message.string, value);
    }

private:
    std::wstring m_source;
    web_message m_message;
};

class resource_request final : public com_object<ICoreWebView2WebResourceRequest> {
public:
    resource_request(std::wstring uri, std::wstring method) noexcept
        : m_uri(std::move(uri)), m_method(std::move(method)) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return hand_out(m_uri, uri); }
    HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override { return hand_out(m_method, method); }

private:
    std::wstring m_uri;
    std::wstring m_method;
};

// Carries the request to the handlers and their response back. The response starts as null, which
// webview::resource reports as null when no handler answers.
class resource_args final : public com_object<ICoreWebView2WebResourceRequestedEventArgs> {
public:
    resource_args(ComPtr<resource_request> request, int context) noexcept
        : m_request(std::move(request)), m_context(context) {}
    HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override {
        return give(m_request.Get(), request);
    }
    HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** response) override {
        return give(m_response.Get(), response);
    }
    HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
        // Keeps a reference to the handler's response, since it is read only after all handlers
        // have returned. A second call replaces the first response, so the last handler wins.
        m_response = response;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* context) override {
        if (context == nullptr) return E_POINTER;
        *context = static_cast<COREWEBVIEW2_WEB_RESOURCE_CONTEXT>(m_context);
        return S_OK;
    }
    // A borrowed pointer: it stays valid only while this object lives and no other response is
    // set, so the caller must keep the arguments until it has finished reading.
    [[nodiscard]] ICoreWebView2WebResourceResponse* response() const noexcept { return m_response.Get(); }

private:
    ComPtr<resource_request> m_request;
    int m_context;
    ComPtr<ICoreWebView2WebResourceResponse> m_response;
};

class process_failed_args final : public com_object<ICoreWebView2ProcessFailedEventArgs> {
public:
    explicit process_failed_args(int kind) noexcept : m_kind(kind) {}
    HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* kind) override {
        if (kind == nullptr) return E_POINTER;
        *kind = static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(m_kind);
        return S_OK;
    }

private:
    int m_kind;
};

// IsNewDocument is false for a move within the same document and true when a new document replaces
// the old one; webview::change_source passes it in.
class source_changed_args final : public com_object<ICoreWebView2SourceChangedEventArgs> {
public:
    explicit source_changed_args(bool new_document) noexcept : m_new_document(new_document) {}
    HRESULT STDMETHODCALLTYPE get_IsNewDocument(BOOL* value) override { return give_flag(m_new_document, value); }

private:
    bool m_new_document;
};

class content_loading_args final : public com_object<ICoreWebView2ContentLoadingEventArgs> {
public:
    // The id comes from the webview's counter, which load_content advances once for each document
    // it loads.
    content_loading_args(bool error_page, std::uint64_t navigation_id) noexcept
        : m_error_page(error_page), m_navigation_id(navigation_id) {}
    HRESULT STDMETHODCALLTYPE get_IsErrorPage(BOOL* value) override { return give_flag(m_error_page, value); }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* value) override {
        if (value == nullptr) return E_POINTER;
        *value = m_navigation_id;
        return S_OK;
    }

private:
    bool m_error_page;
    std::uint64_t m_navigation_id;
};

class navigation_completed_args final : public com_object<ICoreWebView2NavigationCompletedEventArgs> {
public:
    // The status is kept as a plain int and cast when read, so the caller must pass a value of the
    // WebView2 enumeration. The success flag is separate and is not derived from the status;
    // callers here pair true with 0.
    navigation_completed_args(bool success, int status) noexcept : m_success(success), m_status(status) {}
    HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* value) override { return give_flag(m_success, value); }
    HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* status) override {
        if (status == nullptr) return E_POINTER;
        *status = static_cast<COREWEBVIEW2_WEB_ERROR_STATUS>(m_status);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
        if (id == nullptr) return E_POINTER;
        *id = 0;
        return S_OK;
    }

private:
    bool m_success;
    int m_status;
};

// Holds its own reference, so the frame outlives the event even if a handler causes it to be taken
// out of the webview's map.
class frame_created_args final : public com_object<ICoreWebView2FrameCreatedEventArgs> {
public:
    explicit frame_created_args(ComPtr<frame> created) noexcept : m_frame(std::move(created)) {}
    HRESULT STDMETHODCALLTYPE get_Frame(ICoreWebView2Frame** value) override { return give(m_frame.Get(), value); }

private:
    ComPtr<frame> m_frame;
};

class download_operation final : public com_object<ICoreWebView2DownloadOperation> {
public:
    explicit download_operation(std::wstring uri) noexcept : m_uri(std::move(uri)) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return hand_out(m_uri, uri); }

private:
    std::wstring m_uri;
};

// No data is fetched for a download: the handlers' decisions are collected here, and outcome turns
// them into the line that webview::download returns.
class download_args final : public com_object<ICoreWebView2DownloadStartingEventArgs> {
public:
    explicit download_args(ComPtr<download_operation> operation) noexcept : m_operation(std::move(operation)) {}
    HRESULT STDMETHODCALLTYPE get_DownloadOperation(ICoreWebView2DownloadOperation** operation) override {
        return give(m_operation.Get(), operation);
    }
    HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* value) override { return give_flag(m_cancel, value); }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
        m_cancel = value != FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ResultFilePath(LPWSTR* path) override { return hand_out(m_path, path); }
    HRESULT STDMETHODCALLTYPE put_ResultFilePath(LPCWSTR path) override {
        // The path is copied because the caller's buffer need not last beyond the call. The flag
        // is set after the copy, so a copy that throws does not count as a path that was set.
        return guarded([&] {
            m_path = text_of(path);
            m_path_set = true;
            return S_OK;
        });
    }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* value) override { return give_flag(m_handled, value); }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
        m_handled = value != FALSE;
        return S_OK;
    }
    // Must be read after the handlers ran. m_path_set keeps "no path was set" (null in the line)
    // apart from an empty path that a handler did set (an empty string).
    [[nodiscard]] json outcome() const {
        json line = {{"cancelled", m_cancel}, {"handled", m_handled}};
        line["result_file_path"] = m_path_set ? json(narrow(m_path)) : json(nullptr);
        return line;
    }

private:
    ComPtr<download_operation> m_operation;
    bool m_cancel = false;
    bool m_handled = false;
    std::wstring m_path;
    bool m_path_set = false;
};

}  // namespace

// ---- The response of the local origin -------------------------------------------------------

class resource_response final : public com_object<ICoreWebView2WebResourceResponse> {
public:
    resource_response(ComPtr<IStream> content, int status, std::wstring reason, std::wstring headers) noexcept
        : m_content(std::move(content)), m_status(status), m_reason(std::move(reason)), m_headers(std::move(headers)) {}
    // Hands out the same stream each time, not a copy, so all readers share one read position and
    // a read by one moves it for the others.
    HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override { return give(m_content.Get(), content); }
    HRESULT STDMETHODCALLTYPE get_StatusCode(int* status) override {
        if (status == nullptr) return E_POINTER;
        *status = m_status;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* reason) override { return hand_out(m_reason, reason); }
    [[nodiscard]] const std::wstring& headers() const noexcept { return m_headers; }

private:
    ComPtr<IStream> m_content;
    int m_status;
    std::wstring m_reason;
    std::wstring m_headers;
};

namespace {

// The whole response as the webview would take it: the body is read from where the stream
// stands, to its end, as the real webview reads it.
json response_line(ICoreWebView2WebResourceResponse* response) {
    // A request that no handler answered has no response, and the line then holds null instead of
    // an object.
    if (response == nullptr) return nullptr;
    json line = json::object();
    int status = 0;
    line["status"] = SUCCEEDED(response->get_StatusCode(&status)) ? json(status) : json(nullptr);
    LPWSTR reason = nullptr;
    if (SUCCEEDED(response->get_ReasonPhrase(&reason)) && reason != nullptr) {
        line["reason"] = narrow(reason);
    } else {
        line["reason"] = nullptr;
    }
    // The string returned by the getter belongs to the caller and is freed here after its text was
    // copied. CoTaskMemFree accepts null, so the failure path needs no test of its own.
    CoTaskMemFree(reason);
    // The header text is reached through the concrete class and not through the interface. A
    // response of another class still gives its status, reason and body, but null for its headers.
    auto* ours = dynamic_cast<resource_response*>(response);
    line["headers"] = ours != nullptr ? header_lines(narrow(ours->headers())) : json(nullptr);
    ComPtr<IStream> content;
    if (SUCCEEDED(response->get_Content(&content)) && content) {
        std::string body;
        char buffer[16 * 1024];
        // Reads in pieces of 16 KiB: a body of 20,000 bytes takes a piece of 16,384 and one of
        // 3,616, and a further read finds the end. On a failing read the pieces before it are kept
        // and the line reports that shorter body.
        for (;;) {
            ULONG read = 0;
            const HRESULT result = content->Read(buffer, sizeof buffer, &read);
            if (FAILED(result)) break;
            body.append(buffer, read);
            // Streams tell their end in different ways, S_FALSE or S_OK with zero bytes, so both
            // stop the loop. The test comes after the append because a last short piece may arrive
            // together with S_FALSE.
            if (result != S_OK || read == 0) break;
        }
        // The size has to be taken before the body is moved into the line. The stream is left at
        // its end, so reading the same response again without a seek would give an empty body.
        line["body_bytes"] = body.size();
        line["body"] = std::move(body);
    } else {
        line["body_bytes"] = 0;
        line["body"] = nullptr;
    }
    return line;
}

}  // namespace

// ---- Environment ----------------------------------------------------------------------------

environment::~environment() { m_session->record({{"event", "released"}, {"object", "environment"}}); }

HRESULT STDMETHODCALLTYPE environment::CreateCoreWebView2Controller(
    HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) {
    // These two checks fail the call itself, and the handler is then not invoked. After them the
    // answer goes through the handler, and S_OK here says only that the request was taken.
    if (handler == nullptr) return E_POINTER;
    if (IsWindow(parent) == FALSE) return E_INVALIDARG;
    return guarded([&] {
        m_session->record({{"event", "controller"}, {"parent", reinterpret_cast<std::uintptr_t>(parent)}});
        ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> completed(handler);
        // The completion holds the session and the handler by reference-counted pointers and does
        // not capture this, so it still works if the backend has released the environment by then.
        m_session->complete("controller", [shared = m_session, completed, parent] {
            auto made = make_com<controller>(shared, parent);
            // The handler gets a borrowed pointer. The local reference ends with this block, so
            // the controller goes away again unless the handler takes its own reference in Invoke.
            completed->Invoke(S_OK, made.Get());
        });
        return S_OK;
    });
}

HRESULT STDMETHODCALLTYPE environment::CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason,
                                                                 LPCWSTR headers,
                                                                 ICoreWebView2WebResourceResponse** response) {
    if (response == nullptr) return E_POINTER;
    return guarded([&] {
        auto made = make_com<resource_response>(content, status, text_of(reason), text_of(headers));
        *response = made.Detach();
        return S_OK;
    });
}

// ---- The webview's child window -------------------------------------------------------------

view_window::~view_window() { destroy(); }

// Makes the child window with no size; it becomes visible to the user when the first put_Bounds
// reaches place. On failure m_window stays null, and place, show, show_address and destroy all
// allow for that, so the webview goes on without a window.
void view_window::create(HWND parent) noexcept {
    const HMODULE module = this_module();
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = &view_window::window_procedure;
    window_class.hInstance = module;
    window_class.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    window_class.lpszClassName = k_view_class;
    // A class left by an earlier view is fine to use. Any other failure of the registration means
    // there is no class to create the window from.
    if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return;
    m_window = CreateWindowExW(0, k_view_class, L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0, 0, 0, 0, parent,
                               nullptr, module, nullptr);
    // Set after creation, so messages sent during CreateWindowExW reach the procedure while the
    // pointer is still null. The object must not move in memory from here on, since the window
    // keeps its raw address.
    if (m_window != nullptr) SetWindowLongPtrW(m_window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

void view_window::place(const RECT& bounds) noexcept {
    if (m_window == nullptr) return;
    // Turns the edges into the position and size that SetWindowPos wants: left 10, right 110
    // becomes x 10 and width 100. SWP_NOZORDER makes it ignore the null window in the second
    // argument, and SWP_NOACTIVATE leaves the active window alone.
    SetWindowPos(m_window, nullptr, bounds.left, bounds.top, bounds.right - bounds.left, bounds.bottom - bounds.top,
                 SWP_NOZORDER | SWP_NOACTIVATE);
}

void view_window::show(bool visible) noexcept {
    // SW_SHOWNA shows the window without activating it, so a visibility change in a test does not
    // take the focus.
    if (m_window != nullptr) ShowWindow(m_window, visible ? SW_SHOWNA : SW_HIDE);
}

// Keeps a copy, as the text is drawn later, when WM_PAINT arrives. If the copy fails for lack of
// memory the old address stays and no repaint is asked for: the window is only a display, and the
// webview's state does not depend on it.
void view_window::show_address(const std::wstring& address) noexcept {
    try {
        m_address = address;
    } catch (...) {
        return;
    }
    if (m_window != nullptr) InvalidateRect(m_window, nullptr, TRUE);
}

// May be called more than once: webview::close calls it and the destructor calls it again, when
// m_window is already null. Windows requires DestroyWindow to run on the thread that created the
// window.
void view_window::destroy() noexcept {
    if (m_window == nullptr) return;
    // DestroyWindow sends messages to the window procedure before it returns. Clearing the pointer
    // first means that they find null and not an object that may be on its way out.
    SetWindowLongPtrW(m_window, GWLP_USERDATA, 0);
    DestroyWindow(m_window);
    m_window = nullptr;
}

LRESULT CALLBACK view_window::window_procedure(HWND window, UINT message, WPARAM w, LPARAM l) noexcept {
    auto* self = reinterpret_cast<view_window*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    // Claims the erasing as done, which avoids a flash of another colour; WM_PAINT must therefore
    // fill the whole client area itself.
    if (message == WM_ERASEBKGND) return 1;
    if (message == WM_PAINT) {
        PAINTSTRUCT paint;
        // BeginPaint marks the window's area as valid, and EndPaint must follow on each path.
        // Without the pair Windows would go on sending WM_PAINT.
        HDC dc = BeginPaint(window, &paint);
        RECT area;
        GetClientRect(window, &area);
        HBRUSH brush = CreateSolidBrush(k_view_colour);
        FillRect(dc, &area, brush);
        DeleteObject(brush);
        SetBkMode(dc, TRANSPARENT);
        SetTextColor(dc, k_text_colour);
        std::wstring text = L"WebView2 stand-in";
        // Before create has stored the pointer and after destroy has cleared it there is no
        // object, and only the title is drawn. The catch serves the same end: a failed allocation
        // costs the address line and does not leave a noexcept callback.
        if (self != nullptr) {
            try {
                text += L"\n" + self->m_address;
            } catch (...) {}
        }
        RECT inner = area;
        // Negative amounts shrink the rectangle by 24 pixels on each side: a client area of 800 by
        // 600 leaves the text 24 to 776 across and 24 to 576 down.
        InflateRect(&inner, -24, -24);
        DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &inner, DT_LEFT | DT_TOP | DT_WORDBREAK);
        EndPaint(window, &paint);
        return 0;
    }
    return DefWindowProcW(window, message, w, l);
}

// ---- Controller -----------------------------------------------------------------------------

controller::controller(std::shared_ptr<session> shared, HWND parent)
    : m_session(std::move(shared)), m_webview(make_com<webview>(m_session, parent)) {}

controller::~controller() { m_session->record({{"event", "released"}, {"object", "controller"}}); }

HRESULT STDMETHODCALLTYPE controller::get_CoreWebView2(ICoreWebView2** result) {
    if (m_closed) return k_closed;
    return give(m_webview.Get(), result);
}

// Answers from the kept value without asking the window, and so does the same after Close, when
// the window is gone.
HRESULT STDMETHODCALLTYPE controller::get_Bounds(RECT* bounds) {
    if (bounds == nullptr) return E_POINTER;
    *bounds = m_bounds;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE controller::put_Bounds(RECT bounds) {
    if (m_closed) return k_closed;
    return guarded([&] {
        m_bounds = bounds;
        json line = rect_line(bounds);
        line["event"] = "bounds";
        // The line is written before the window moves, so anything recorded as a result of the
        // move comes after its cause in the trace.
        m_session->record(line);
        m_webview->place(bounds);
        return S_OK;
    });
}

HRESULT STDMETHODCALLTYPE controller::get_IsVisible(BOOL* visible) { return give_flag(m_visible != FALSE, visible); }

HRESULT STDMETHODCALLTYPE controller::put_IsVisible(BOOL visible) {
    if (m_closed) return k_closed;
    return guarded([&] {
        m_visible = visible;
        m_session->record({{"event", "visible"}, {"value", visible != FALSE}});
        m_webview->show(visible != FALSE);
        return S_OK;
    });
}

// Records the request with its reason as a number and does not move the keyboard focus itself.
HRESULT STDMETHODCALLTYPE controller::MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) {
    if (m_closed) return k_closed;
    return guarded([&] {
        m_session->record({{"event", "focus"}, {"reason", static_cast<int>(reason)}});
        return S_OK;
    });
}

HRESULT STDMETHODCALLTYPE controller::NotifyParentWindowPositionChanged() {
    if (m_closed) return k_closed;
    return guarded([&] {
        m_session->record({{"event", "parent_moved"}});
        return S_OK;
    });
}

// Closing twice is allowed: the second call returns S_OK and adds no line. The close line comes
// after the webview has let its handlers go, because it carries the count that webview::close
// returns.
HRESULT STDMETHODCALLTYPE controller::Close() {
    if (m_closed) return S_OK;
    return guarded([&] {
        // Set first, so that calls which come back into the controller while handlers are being
        // released are already refused with k_closed.
        m_closed = true;
        const std::size_t held = m_webview->close();
        m_session->record({{"event", "close"}, {"handlers_held", held}});
        return S_OK;
    });
}

HRESULT STDMETHODCALLTYPE controller::get_DefaultBackgroundColor(COREWEBVIEW2_COLOR* color) {
    if (color == nullptr) return E_POINTER;
    *color = m_background;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE controller::put_DefaultBackgroundColor(COREWEBVIEW2_COLOR color) {
    if (m_closed) return k_closed;
    return guarded([&] {
        m_background = color;
        // The colour is kept for the getter and written to the trace; the child window goes on
        // painting its own fixed colour.
        m_session->record({{"event", "background"}, {"a", color.A}, {"r", color.R}, {"g", color.G}, {"b", color.B}});
        return S_OK;
    });
}

// ---- Settings -------------------------------------------------------------------------------

HRESULT settings::get(const char* name, BOOL* value) noexcept {
    if (value == nullptr) return E_POINTER;
    const auto found = m_switches.find(std::string_view(name));
    *value = found == m_switches.end() ? TRUE : found->second;
    return S_OK;
}

// Stores the value as passed, so the getter gives back the same BOOL, while the trace line has a
// plain true or false. Each write is recorded, also one that changes nothing.
HRESULT settings::put(const char* name, BOOL value) noexcept {
    return guarded([&] {
        m_switches[name] = value;
        m_session->record({{"event", "setting"}, {"name", name}, {"value", value != FALSE}});
        return S_OK;
    });
}

HRESULT STDMETHODCALLTYPE settings::get_UserAgent(LPWSTR* value) { return hand_out(m_user_agent, value); }

HRESULT STDMETHODCALLTYPE settings::put_UserAgent(LPCWSTR value) {
    return guarded([&] {
        m_user_agent = text_of(value);
        m_session->record({{"event", "setting"}, {"name", "UserAgent"}, {"value", narrow(m_user_agent)}});
        return S_OK;
    });
}

// ---- Frame ----------------------------------------------------------------------------------

json frame::event_line(const char* what, const char* event, std::int64_t token) const {
    return {{"event", what}, {"to", event}, {"on", "frame " + narrow(m_name)}, {"token", token}};
}

HRESULT STDMETHODCALLTYPE frame::add_Destroyed(ICoreWebView2FrameDestroyedEventHandler* handler,
                                               EventRegistrationToken* token) {
    return guarded([&] {
        const HRESULT result = m_destroyed_handlers.add(handler, token);
        // The token is read only after add has succeeded, as it has no value to report before. A
        // failed subscription returns its error and leaves no line.
        if (SUCCEEDED(result)) m_session->record(event_line("subscribe", "Destroyed", token->value));
        return result;
    });
}

HRESULT STDMETHODCALLTYPE frame::remove_Destroyed(EventRegistrationToken token) {
    return guarded([&] {
        // An unknown or already removed token still returns S_OK but writes no line, so each
        // unsubscribe line in the trace stands for a handler that was really removed.
        if (m_destroyed_handlers.remove(token)) m_session->record(event_line("unsubscribe", "Destroyed", token.value));
        return S_OK;
    });
}

HRESULT STDMETHODCALLTYPE frame::IsDestroyed(BOOL* destroyed) { return give_flag(m_destroyed, destroyed); }

HRESULT STDMETHODCALLTYPE frame::add_NavigationStarting(ICoreWebView2FrameNavigationStartingEventHandler* handler,
                                                        EventRegistrationToken* token) {
    return guarded([&] {
        const HRESULT result = m_navigation_starting.add(handler, token);
        if (SUCCEEDED(result)) m_session->record(event_line("subscribe", "NavigationStarting", token->value));
        return result;
    });
}

HRESULT STDMETHODCALLTYPE frame::remove_NavigationStarting(EventRegistrationToken token) {
    return guarded([&] {
        if (m_navigation_starting.remove(token)) {
            m_session->record(event_line("unsubscribe", "NavigationStarting", token.value));
        }
        return S_OK;
    });
}

HRESULT STDMETHODCALLTYPE frame::add_WebMessageReceived(ICoreWebView2FrameWebMessageReceivedEventHandler* handler,
                                                        EventRegistrationToken* token) {
    return guarded([&] {
        const HRESULT result = m_web_message_received.add(handler, token);
        if (SUCCEEDED(result)) m_session->record(event_line("subscribe", "WebMessageReceived", token->value));
        return result;
    });
}

HRESULT STDMETHODCALLTYPE frame::remove_WebMessageReceived(EventRegistrationToken token) {
    return guarded([&] {
        if (m_web_message_received.remove(token)) {
            m_session->record(event_line("unsubscribe", "WebMessageReceived", token.value));
        }
        return S_OK;
    });
}

HRESULT STDMETHODCALLTYPE frame::PostWebMessageAsJson(LPCWSTR text) {
    // A destroyed frame may still be held by the backend, and posting to it gives the same answer
    // as posting to a closed webview.
    if (m_destroyed) return k_closed;
    return guarded([&] {
        const std::string message = narrow(text_of(text));
        // With the last argument false the parser reports bad text as a discarded value instead of
        // throwing. The result serves only as a check; the text itself is passed on unchanged,
        // with its own spacing and key order.
        if (json::parse(message, nullptr, false).is_discarded()) {
            m_session->record(
                {{"event", "error"}, {"text", "PostWebMessageAsJson to a frame with text that is not JSON"}});
            return E_INVALIDARG;
        }
        m_session->posted("frame " + narrow(m_name), "json", message);
        return S_OK;
    });
}

HRESULT STDMETHODCALLTYPE frame::PostWebMessageAsString(LPCWSTR text) {
    if (m_destroyed) return k_closed;
    return guarded([&] {
        m_session->posted("frame " + narrow(m_name), "string", narrow(text_of(text)));
        return S_OK;
    });
}

// Gives the number of handlers on each event at this moment. webview::create_frame calls it right
// after FrameCreated, so it shows what the backend subscribed to in that event.
json frame::subscriptions() const {
    return {{"Destroyed", m_destroyed_handlers.size()},
            {"NavigationStarting", m_navigation_starting.size()},
            {"WebMessageReceived", m_web_message_received.size()}};
}

std::size_t frame::raise_navigation(ICoreWebView2NavigationStartingEventArgs* args) {
    return m_navigation_starting.raise(static_cast<ICoreWebView2Frame*>(this), args);
}

std::size_t frame::raise_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
    return m_web_message_received.raise(static_cast<ICoreWebView2Frame*>(this), args);
}

// Returns how many handlers heard the event. The order matters: the flag goes first, so a handler
// that posts to the frame or destroys it again is turned away, and the lists are emptied only
// after the raise, or Destroyed would reach nobody.
std::size_t frame::destroy() {
    if (m_destroyed) return 0;
    m_destroyed = true;
    const std::size_t raised = m_destroyed_handlers.raise(static_cast<ICoreWebView2Frame*>(this), nullptr);
    // A destroyed frame raises nothing more and lets go of the backend's handlers.
    m_destroyed_handlers.clear();
    m_navigation_starting.clear();
    m_web_message_received.clear();
    return raised;
}

// ---- Webview --------------------------------------------------------------------------------

webview::webview(std::shared_ptr<session> shared, HWND parent)
    : m_session(std::move(shared)), m_settings(make_com<settings>(m_session)) {
    m_view.create(parent);
    // The session gets a raw pointer and no reference, so it does not keep the webview alive. That
    // is why close and the destructor must both call detach, and why detach has to bear a second
    // call for the same webview.
    m_session->attach(this, parent);
}

webview::~webview() {
    m_session->detach(this);
    m_session->record({{"event", "released"}, {"object", "webview"}});
}

HRESULT STDMETHODCALLTYPE webview::get_Settings(ICoreWebView2Settings** result) {
    if (m_closed) return k_closed;
    return give(m_settings.Get(), result);
}

HRESULT STDMETHODCALLTYPE webview::Navigate(LPCWSTR uri) {
    if (m_closed) return k_closed;
    if (uri == nullptr) return E_INVALIDARG;
    return guarded([&] {
        // Copied because the caller's string is valid only during the call, while the navigation
        // runs later from the session's queue. For the same reason the posted step holds a
        // reference to the webview.
        std::wstring address(uri);
        m_session->record({{"event", "navigate"}, {"uri", narrow(address)}});
        ComPtr<webview> self(this);
        m_session->post([self, address] {
            // The webview may have been closed between the call and this step; a closed one raises
            // no events and writes no navigation line.
            if (self->m_closed) return;
            json line = self->navigation(address, false, false, nullptr);
            line["cause"] = "Navigate";
            self->m_session->record(line);
            // Tells the session that the navigation has run, after its line is recorded.
            // NavigateToString does not do this.
            self->m_session->navigated();
        });
        return S_OK;
    });
}

HRESULT STDMETHODCALLTYPE webview::NavigateToString(LPCWSTR html) {
    if (m_closed) return k_closed;
    if (html == nullptr) return E_INVALIDARG;
    return guarded([&] {
        // The markup goes into the trace and is not loaded or run; the posted step raises the same
        // events as a navigation to an address.
        m_session->record({{"event", "navigate_to_string"}, {"text", narrow(html)}});
        ComPtr<webview> self(this);
        m_session->post([self] {
            if (self->m_closed) return;
            // The document's address is about:blank, as WebView2's own.
            json line = self->navigation(L"about:blank", false, false, nullptr);
            line["cause"] = "NavigateToString";
            self->m_session->record(line);
        });
        return S_OK;
    });
}

HRESULT STDMETHODCALLTYPE webview::AddScriptToExecuteOnDocumentCreated(
    LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) {
    if (m_closed) return k_closed;
    if (script == nullptr) return E_INVALIDARG;
    return guarded([&] {
        // The index names the script in the trace, in the completion and in the id given to the
        // backend: index 3 gives "standin-script-3". It is taken before anything else, so scripts
        // keep the order of the calls.
        const std::size_t index = m_scripts++;
        std::string text = narrow(script);
        m_session->record({{"event", "script"}, {"index", index}, {"text", text}});
        m_session->add_script(std::move(text));
        // The handler is optional; the script is added either way. The completion holds its own
        // reference, as the backend may release the handler once this call returns.
        if (handler != nullptr) {
            ComPtr<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> completed(handler);
            m_session->complete("script " + std::to_string(index), [completed, index] {
                const std::wstring id = L"standin-script-" + std::to_wstring(index);
                completed->Invoke(S_OK, id.c_str());
            });
        }
        return S_OK;
    });
}

HRESULT STDMETHODCALLTYPE webview::PostWebMessageAsJson(LPCWSTR text) {
    if (m_closed) return k_closed;
    return guarded([&] {
        const std::string message = narrow(text_of(text));
        // The real webview refuses text that is not JSON.
        if (json::parse(message, nullptr, false).is_discarded()) {
            m_session->record({{"event", "error"}, {"text", "PostWebMessageAsJson with text that is not JSON"}});
            return E_INVALIDARG;
        }
        m_session->posted("top", "json", message);
        return S_OK;
    });
}

HRESULT STDMETHODCALLTYPE webview::PostWebMessageAsString(LPCWSTR text) {
    if (m_closed) return k_closed;
    return guarded([&] {
        m_session->posted("top", "string", narrow(text_of(text)));
        return S_OK;
    });
}

HRESULT STDMETHODCALLTYPE webview::AddWebResourceRequestedFilter(LPCWSTR uri,
                                                                 COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
    if (m_closed) return k_closed;
    if (uri == nullptr) return E_INVALIDARG;
    return guarded([&] {
        const int value = static_cast<int>(context);
        // Filters are kept in the order added, and doubles are kept too. They have no further
        // effect, as resource asks only whether at least one of them fits.
        m_filters.push_back({uri, value});
        m_session->record({{"event", "filter"}, {"uri", narrow(uri)}, {"context", resource_context_name(value)}});
        return S_OK;
    });
}

template <class Handler>
HRESULT webview::subscribe(event_list<Handler>& list, const char* event, Handler* handler,
                           EventRegistrationToken* token) {
    if (m_closed) return k_closed;
    return guarded([&] {
        const HRESULT result = list.add(handler, token);
        if (SUCCEEDED(result)) {
            m_session->record({{"event", "subscribe"}, {"to", event}, {"on", "webview"}, {"token", token->value}});
        }
        return result;
    });
}

template <class Handler>
HRESULT webview::unsubscribe(event_list<Handler>& list, const char* event, EventRegistrationToken token) {
    return guarded([&] {
        if (list.remove(token)) {
            m_session->record({{"event", "unsubscribe"}, {"to", event}, {"on", "webview"}, {"token", token.value}});
        }
        return S_OK;
    });
}

// From here on each event has an add and a remove that pass the same list and the same name. The
// two names must agree, since they appear as "to" in the trace; a new event also needs its list
// released in close.
HRESULT STDMETHODCALLTYPE webview::add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                          EventRegistrationToken* token) {
    return subscribe(m_navigation_starting, "NavigationStarting", handler, token);
}
HRESULT STDMETHODCALLTYPE webview::remove_NavigationStarting(EventRegistrationToken token) {
    return unsubscribe(m_navigation_starting, "NavigationStarting", token);
}
HRESULT STDMETHODCALLTYPE webview::add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* handler,
                                                           EventRegistrationToken* token) {
    return subscribe(m_navigation_completed, "NavigationCompleted", handler, token);
}
HRESULT STDMETHODCALLTYPE webview::remove_NavigationCompleted(EventRegistrationToken token) {
    return unsubscribe(m_navigation_completed, "NavigationCompleted", token);
}
HRESULT STDMETHODCALLTYPE webview::add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                               EventRegistrationToken* token) {
    return subscribe(m_frame_navigation_starting, "FrameNavigationStarting", handler, token);
}
HRESULT STDMETHODCALLTYPE webview::remove_FrameNavigationStarting(EventRegistrationToken token) {
    return unsubscribe(m_frame_navigation_starting, "FrameNavigationStarting", token);
}
HRESULT STDMETHODCALLTYPE webview::add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                                                          EventRegistrationToken* token) {
    return subscribe(m_new_window_requested, "NewWindowRequested", handler, token);
}
HRESULT STDMETHODCALLTYPE webview::remove_NewWindowRequested(EventRegistrationToken token) {
    return unsubscribe(m_new_window_requested, "NewWindowRequested", token);
}
HRESULT STDMETHODCALLTYPE webview::add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                          EventRegistrationToken* token) {
    return subscribe(m_web_message_received, "WebMessageReceived", handler, token);
}
HRESULT STDMETHODCALLTYPE webview::remove_WebMessageReceived(EventRegistrationToken token) {
    return unsubscribe(m_web_message_received, "WebMessageReceived", token);
}
HRESULT STDMETHODCALLTYPE webview::add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler,
                                                            EventRegistrationToken* token) {
    return subscribe(m_web_resource_requested, "WebResourceRequested", handler, token);
}
HRESULT STDMETHODCALLTYPE webview::remove_WebResourceRequested(EventRegistrationToken token) {
    return unsubscribe(m_web_resource_requested, "WebResourceRequested", token);
}
HRESULT STDMETHODCALLTYPE webview::add_ScriptDialogOpening(ICoreWebView2ScriptDialogOpeningEventHandler* handler,
                                                           EventRegistrationToken* token) {
    return subscribe(m_script_dialog_opening, "ScriptDialogOpening", handler, token);
}
HRESULT STDMETHODCALLTYPE webview::remove_ScriptDialogOpening(EventRegistrationToken token) {
    return unsubscribe(m_script_dialog_opening, "ScriptDialogOpening", token);
}
HRESULT STDMETHODCALLTYPE webview::add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler* handler,
                                                           EventRegistrationToken* token) {
    return subscribe(m_permission_requested, "PermissionRequested", handler, token);
}
HRESULT STDMETHODCALLTYPE webview::remove_PermissionRequested(EventRegistrationToken token) {
    return unsubscribe(m_permission_requested, "PermissionRequested", token);
}
HRESULT STDMETHODCALLTYPE webview::add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler,
                                                     EventRegistrationToken* token) {
    return subscribe(m_process_failed, "ProcessFailed", handler, token);
}
HRESULT STDMETHODCALLTYPE webview::remove_ProcessFailed(EventRegistrationToken token) {
    return unsubscribe(m_process_failed, "ProcessFailed", token);
}
HRESULT STDMETHODCALLTYPE webview::add_FrameCreated(ICoreWebView2FrameCreatedEventHandler* handler,
                                                    EventRegistrationToken* token) {
    return subscribe(m_frame_created, "FrameCreated", handler, token);
}
HRESULT STDMETHODCALLTYPE webview::remove_FrameCreated(EventRegistrationToken token) {
    return unsubscribe(m_frame_created, "FrameCreated", token);
}
HRESULT STDMETHODCALLTYPE webview::add_DownloadStarting(ICoreWebView2DownloadStartingEventHandler* handler,
                                                        EventRegistrationToken* token) {
    return subscribe(m_download_starting, "DownloadStarting", handler, token);
}
HRESULT STDMETHODCALLTYPE webview::remove_DownloadStarting(EventRegistrationToken token) {
    return unsubscribe(m_download_starting, "DownloadStarting", token);
}

HRESULT STDMETHODCALLTYPE webview::add_SourceChanged(ICoreWebView2SourceChangedEventHandler* handler,
                                                     EventRegistrationToken* token) {
    return subscribe(m_source_changed, "SourceChanged", handler, token);
}
HRESULT STDMETHODCALLTYPE webview::remove_SourceChanged(EventRegistrationToken token) {
    return unsubscribe(m_source_changed, "SourceChanged", token);
}
HRESULT STDMETHODCALLTYPE webview::add_ContentLoading(ICoreWebView2ContentLoadingEventHandler* handler,
                                                      EventRegistrationToken* token) {
    return subscribe(m_content_loading, "ContentLoading", handler, token);
}
HRESULT STDMETHODCALLTYPE webview::remove_ContentLoading(EventRegistrationToken token) {
    return unsubscribe(m_content_loading, "ContentLoading", token);
}

// Returns the sum over the webview's own event lists, which the controller records as
// handlers_held. The flag is set before anything is released, so calls made from a handler's
// destructor find the webview closed.
std::size_t webview::close() noexcept {
    m_closed = true;
    // The closed webview raises nothing more and lets go of every handler of the backend's. A
    // handler that someone still holds then is one the backend keeps (or has leaked).
    const std::size_t held = m_navigation_starting.release() + m_frame_navigation_starting.release() +
                             m_navigation_completed.release() + m_new_window_requested.release() +
                             m_web_message_received.release() + m_web_resource_requested.release() +
                             m_script_dialog_opening.release() + m_permission_requested.release() +
                             m_process_failed.release() + m_frame_created.release() + m_download_starting.release() +
                             m_source_changed.release() + m_content_loading.release();
    // Drops the frames without calling destroy on them, so no Destroyed event is raised here,
    // unlike when a new document replaces them.
    m_frames.clear();
    m_view.destroy();
    m_session->detach(this);
    return held;
}

void webview::destroy_frames() {
    for (auto& [name, each] : m_frames) each->destroy();
    m_frames.clear();
}

// Changes the source only; m_shown and the window stay as they are until load_content, or until
// the same-document branch of navigation, moves them on. The address is stored before the raise,
// so handlers run with the new one in place.
std::size_t webview::change_source(const std::wstring& uri, bool new_document) {
    m_source = uri;
    auto args = make_com<source_changed_args>(new_document);
    return m_source_changed.raise(static_cast<ICoreWebView2*>(this), args.Get());
}

// Makes the current source the shown document. The state is complete before ContentLoading is
// raised: nothing is pending, the address is shown, and the old document's frames are gone unless
// keep_frames asks for them to stay.
std::size_t webview::load_content(bool error_page, bool keep_frames) {
    m_pending = false;
    m_shown = m_source;
    m_view.show_address(m_shown);
    if (!keep_frames) destroy_frames();
    auto args = make_com<content_loading_args>(error_page, ++m_navigation_id);
    return m_content_loading.raise(static_cast<ICoreWebView2*>(this), args.Get());
}

// Finishes a navigation that was started as pending: its content arrives, as a page or as an error
// page. Since load_content clears m_pending, a second call without a new navigation gets the error
// line and raises nothing.
json webview::content(bool error_page) {
    json line = {{"event", "content"}, {"error_page", error_page}};
    if (!m_pending) {
        line["error"] = "no navigation waits for its content";
        return line;
    }
    line["uri"] = narrow(m_source);
    // ContentLoading has to come before NavigationCompleted, so the two raises must stay in this
    // order.
    line["handlers"] = load_content(error_page, false);
    // An error page ends its navigation as a failure, as WebView2 reports it (status unknown).
    line["completed_handlers"] = complete_navigation(!error_page, 0);
    return line;
}

// The last event of a navigation. It does not change the webview's state, so source and shown
// address must be settled before it is called.
std::size_t webview::complete_navigation(bool success, int status) {
    auto done = make_com<navigation_completed_args>(success, status);
    return m_navigation_completed.raise(static_cast<ICoreWebView2*>(this), done.Get());
}

// Runs one navigation and returns its line. At the top level an accepted one raises
// NavigationStarting, SourceChanged, ContentLoading and NavigationCompleted, in that order; a
// pending one stops after SourceChanged until content is called, and a same-document one skips
// ContentLoading. A cancelled one raises the first and last only and leaves the address as it was.
json webview::navigation(const std::wstring& uri, bool redirected, bool user, const std::string* frame_name,
                         navigation_kind kind) {
    auto args = make_com<navigation_args>(uri, redirected, user);
    json line = {{"event", "navigation"}, {"uri", narrow(uri)}, {"redirected", redirected}, {"user", user}};
    std::size_t handlers = 0;
    if (frame_name != nullptr) {
        line["frame"] = *frame_name;
        // A frame's navigation is told first to the webview's FrameNavigationStarting handlers,
        // then to the frame's own, with the same arguments, so either side can cancel it. The
        // count adds up both. An unknown frame name is no error here: only the webview's handlers
        // are told.
        handlers += m_frame_navigation_starting.raise(static_cast<ICoreWebView2*>(this), args.Get());
        const auto found = m_frames.find(*frame_name);
        if (found != m_frames.end()) {
            // A reference of its own keeps the frame alive if a handler causes it to be removed
            // from m_frames during the raise.
            const ComPtr<frame> target = found->second;
            handlers += target->raise_navigation(args.Get());
            // The address is kept for message, which takes it as the sender when none is given. A
            // cancelled navigation leaves the frame where it was.
            if (!args->cancelled()) target->set_address(uri);
        }
    } else {
        line["frame"] = nullptr;
        handlers = m_navigation_starting.raise(static_cast<ICoreWebView2*>(this), args.Get());
        if (!args->cancelled()) {
            // Source names the new address at once, as WebView2 may do (it documents only that
            // SourceChanged comes before ContentLoading). The new document replaces the old one
            // with all its frames when its content arrives: at once, or with a `content` step,
            // the page before staying shown meanwhile.
            const bool same_document = kind == navigation_kind::same_document;
            line["source_changed"] = change_source(uri, !same_document);
            if (same_document) {
                // No content arrives for a move within the document, so the shown address is set
                // here directly; the frames stay and no navigation id is used up.
                m_shown = uri;
                m_view.show_address(uri);
            } else if (kind == navigation_kind::pending) {
                // m_source already names the new address while m_shown still names the old one. A
                // message posted in this state without a source therefore still comes from the old
                // page.
                m_pending = true;
                line["pending"] = true;
            } else {
                line["content_loading"] = load_content(false, false);
            }
        }
        // The navigation ends with its document (at once, or when a pending one's content
        // arrives), or at once when it was cancelled.
        constexpr int k_operation_canceled = 14;
        if (args->cancelled() || kind != navigation_kind::pending)
            line["completed_handlers"] =
                complete_navigation(!args->cancelled(), args->cancelled() ? k_operation_canceled : 0);
    }
    line["handlers"] = handlers;
    line["cancelled"] = args->cancelled();
    return line;
}

// Opens no window itself: it raises the event and reports what the handlers decided. The answers
// are read from args after the raise, which is why the line is built last.
json webview::new_window(const std::wstring& uri, bool user) {
    auto args = make_com<new_window_args>(uri, user);
    const std::size_t handlers = m_new_window_requested.raise(static_cast<ICoreWebView2*>(this), args.Get());
    return {{"event", "new_window"}, {"uri", narrow(uri)},         {"user", user},
            {"handlers", handlers},  {"handled", args->handled()}, {"new_window", args->has_new_window()}};
}

json webview::message(const std::string* frame_name, const std::optional<std::wstring>& source,
                      const web_message& body) {
    json line = {{"event", "message"}};
    line["frame"] = frame_name != nullptr ? json(*frame_name) : json(nullptr);
    // Exactly one of "text" and "json" goes into the line, by the same test that decides whether
    // TryGetWebMessageAsString succeeds for the handlers.
    if (body.string) {
        line["text"] = narrow(*body.string);
    } else {
        line["json"] = narrow(body.json);
    }
    std::size_t handlers = 0;
    if (frame_name != nullptr) {
        const auto found = m_frames.find(*frame_name);
        if (found == m_frames.end()) {
            // A message needs an existing frame to come from, so an unknown name gives an error
            // line with no event raised.
            line["error"] = "no frame " + *frame_name;
            return line;
        }
        const ComPtr<frame> target = found->second;
        // A source given by the caller counts for this one message and does not change the address
        // kept in the frame.
        const std::wstring from = source.value_or(target->address());
        line["source"] = narrow(from);
        auto args = make_com<message_args>(from, body);
        handlers = target->raise_message(args.Get());
    } else {
        // The top-level document is the one that posts, the one shown. A message from another
        // address than the shown one's tells that the window shows that document now: it is taken
        // as loaded (SourceChanged, ContentLoading; its frames stay) before the message arrives.
        if (source && *source != m_shown) {
            change_source(*source, true);
            load_content(false, true);
        }
        // load_content has set m_shown to the given source by now, so this one value is right for
        // both cases, with a source and without.
        line["source"] = narrow(m_shown);
        auto args = make_com<message_args>(m_shown, body);
        handlers = m_web_message_received.raise(static_cast<ICoreWebView2*>(this), args.Get());
    }
    line["handlers"] = handlers;
    return line;
}

json webview::resource(const std::wstring& uri, const std::wstring& method, int context) {
    json line = {{"event", "resource"},
                 {"uri", narrow(uri)},
                 {"method", narrow(method)},
                 {"context", resource_context_name(context)}};
    bool filtered = false;
    for (const auto& each : m_filters) {
        if (matches(each.uri, uri) &&
            (each.context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL || each.context == context)) {
            filtered = true;
        }
    }
    line["filtered"] = filtered;
    if (!filtered) {
        // Only requests that a filter names reach the event, as in the real webview.
        line["handlers"] = 0;
        line["response"] = nullptr;
        return line;
    }
    auto args = make_com<resource_args>(make_com<resource_request>(uri, method), context);
    line["handlers"] = m_web_resource_requested.raise(static_cast<ICoreWebView2*>(this), args.Get());
    // args must still be alive here, as response gives a borrowed pointer. Reading the body also
    // uses up the handler's stream.
    line["response"] = response_line(args->response());
    return line;
}

json webview::download(const std::wstring& uri) {
    auto args = make_com<download_args>(make_com<download_operation>(uri));
    const std::size_t handlers = m_download_starting.raise(static_cast<ICoreWebView2*>(this), args.Get());
    // Starts from the handlers' decisions and adds the fields of the event to them, so it must
    // come after the raise.
    json line = args->outcome();
    line["event"] = "download";
    line["uri"] = narrow(uri);
    line["handlers"] = handlers;
    return line;
}

json webview::create_frame(const std::string& name) {
    json line = {{"event", "frame"}, {"name", name}};
    // Frames are found by name, so a name can be in use once at a time. A double leaves the
    // existing frame untouched; after destroy_frame or a new document the name is free again.
    if (m_frames.count(name) != 0) {
        line["error"] = "a frame " + name + " exists already";
        return line;
    }
    auto created = make_com<frame>(m_session, widen(name));
    // The frame goes into the map before FrameCreated is raised, so it can be found by its name
    // while the handlers run.
    m_frames.emplace(name, created);
    auto args = make_com<frame_created_args>(created);
    line["handlers"] = m_frame_created.raise(static_cast<ICoreWebView2*>(this), args.Get());
    // Taken after the raise, so the counts include what the handlers subscribed to on the new
    // frame.
    line["subscriptions"] = created->subscriptions();
    return line;
}

json webview::destroy_frame(const std::string& name) {
    json line = {{"event", "frame_destroyed"}, {"name", name}};
    const auto found = m_frames.find(name);
    if (found == m_frames.end()) {
        line["error"] = "no frame " + name;
        return line;
    }
    // Needed because the erase below drops the map's reference, which may be the last one. With
    // the entry gone first, a Destroyed handler already finds the name free.
    const ComPtr<frame> target = found->second;
    m_frames.erase(found);
    line["handlers"] = target->destroy();
    return line;
}

// Raises NavigationCompleted as a failure with the given status and touches neither the source nor
// the shown address nor a pending navigation. The name is only for the trace, so the caller must
// pass the one that belongs to the status.
json webview::load_failed(const std::string& name, int status) {
    auto args = make_com<navigation_completed_args>(false, status);
    const std::size_t handlers = m_navigation_completed.raise(static_cast<ICoreWebView2*>(this), args.Get());
    return {{"event", "load_failed"}, {"status", name}, {"handlers", handlers}};
}

// Only tells the handlers of a failure: the webview stays open and its frames and address are
// kept, so what follows is up to the backend. As in load_failed, the handlers see the number and
// the trace shows the name.
json webview::process_failed(const std::string& name, int kind) {
    auto args = make_com<process_failed_args>(kind);
    const std::size_t handlers = m_process_failed.raise(static_cast<ICoreWebView2*>(this), args.Get());
    return {{"event", "process_failed"}, {"kind", name}, {"handlers", handlers}};
}

}  // namespace varn::standin
