#include "objects.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <iterator>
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

// A navigation that the backend cancelled, or that another one overtook, ends with this status
// (the IDL comments of ICoreWebView2NavigationStartingEventArgs::put_Cancel and of
// COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED: "for original navigation if the app navigates
// the WebView2 in a rapid succession away after the load for original navigation commenced, but
// before it completed").
constexpr int k_operation_canceled = COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED;

// Only an address of http or https has an HTTP status: the IDL comment of
// ICoreWebView2NavigationCompletedEventArgs2::get_HttpStatusCode gives 0 for a navigation that
// involved no HTTP request.
bool over_http(std::wstring_view uri) noexcept {
    const auto starts = [uri](std::wstring_view prefix) {
        if (uri.size() < prefix.size()) return false;
        for (std::size_t i = 0; i < prefix.size(); ++i) {
            const wchar_t c = uri[i] >= L'A' && uri[i] <= L'Z' ? static_cast<wchar_t>(uri[i] - L'A' + L'a') : uri[i];
            if (c != prefix[i]) return false;
        }
        return true;
    };
    return starts(L"http://") || starts(L"https://");
}

// The outcome of a navigation with an HTTP response. A status of 400 or more is a failure (the
// IDL comment of ICoreWebView2NavigationCompletedEventArgs::get_IsSuccess names "HTTP server
// responds with 4xx"; a 5xx is taken alike). A 401 and a 407 have statuses of their own
// (COREWEBVIEW2_WEB_ERROR_STATUS_VALID_AUTHENTICATION_CREDENTIALS_REQUIRED and
// _VALID_PROXY_AUTHENTICATION_REQUIRED, whose IDL comments name those responses). Which status
// goes with any other 4xx or 5xx is undocumented: the stand-in gives
// COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN, so a backend that tells a server's page from a network
// failure must look at HttpStatusCode.
int error_status_of_response(int http_status) noexcept {
    if (http_status == 401) return COREWEBVIEW2_WEB_ERROR_STATUS_VALID_AUTHENTICATION_CREDENTIALS_REQUIRED;
    if (http_status == 407) return COREWEBVIEW2_WEB_ERROR_STATUS_VALID_PROXY_AUTHENTICATION_REQUIRED;
    return COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
}

constexpr std::array<const char*, 4> k_key_kind_names = {"key_down", "key_up", "system_key_down", "system_key_up"};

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
    navigation_args(std::wstring uri, bool redirected, bool user, std::uint64_t id) noexcept
        : m_uri(std::move(uri)), m_redirected(redirected), m_user(user), m_id(id) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return hand_out(m_uri, uri); }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
        if (id == nullptr) return E_POINTER;
        *id = m_id;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override { return give_flag(m_user, value); }
    HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* value) override { return give_flag(m_redirected, value); }
    HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* value) override { return give_flag(m_cancel, value); }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
        m_cancel = value != FALSE;
        return S_OK;
    }
    [[nodiscard]] bool cancelled() const noexcept { return m_cancel; }

private:
    std::wstring m_uri;
    bool m_redirected;
    bool m_user;
    std::uint64_t m_id;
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

class navigation_completed_args final : public com_object<ICoreWebView2NavigationCompletedEventArgs2> {
public:
    explicit navigation_completed_args(const navigation_end& end) noexcept : m_end(end) {}
    HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* value) override { return give_flag(m_end.success, value); }
    HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* status) override {
        if (status == nullptr) return E_POINTER;
        *status = static_cast<COREWEBVIEW2_WEB_ERROR_STATUS>(m_end.status);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
        if (id == nullptr) return E_POINTER;
        *id = m_end.id;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_HttpStatusCode(int* value) override {
        if (value == nullptr) return E_POINTER;
        *value = m_end.http_status;
        return S_OK;
    }

private:
    navigation_end m_end;
};

// A key as WebView2 reports it: its virtual-key code, and the LPARAM of the window message that
// Windows would have sent for it, in both its packed and its unpacked form.
class key_args final : public com_object<ICoreWebView2AcceleratorKeyPressedEventArgs> {
public:
    explicit key_args(const key_press& press) noexcept : m_press(press) {
        const bool up =
            press.kind == COREWEBVIEW2_KEY_EVENT_KIND_KEY_UP || press.kind == COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_UP;
        const unsigned code = press.virtual_key;
        const bool extended = (code >= VK_PRIOR && code <= VK_DOWN) || code == VK_INSERT || code == VK_DELETE;
        m_status.RepeatCount = 1;
        m_status.ScanCode = MapVirtualKeyW(code, MAPVK_VK_TO_VSC) & 0xFF;
        m_status.IsExtendedKey = extended ? TRUE : FALSE;
        m_status.IsMenuKeyDown = press.alt ? TRUE : FALSE;
        // The key was down before this message: an auto-repeat, or the key being released.
        m_status.WasKeyDown = press.repeat || up ? TRUE : FALSE;
        m_status.IsKeyReleased = up ? TRUE : FALSE;
        std::uint32_t packed = m_status.RepeatCount | (m_status.ScanCode << 16);
        if (extended) packed |= 1u << 24;
        if (press.alt) packed |= 1u << 29;
        if (m_status.WasKeyDown) packed |= 1u << 30;
        if (up) packed |= 1u << 31;
        m_lparam = static_cast<INT>(packed);
    }
    HRESULT STDMETHODCALLTYPE get_KeyEventKind(COREWEBVIEW2_KEY_EVENT_KIND* kind) override {
        if (kind == nullptr) return E_POINTER;
        *kind = static_cast<COREWEBVIEW2_KEY_EVENT_KIND>(m_press.kind);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_VirtualKey(UINT* key) override {
        if (key == nullptr) return E_POINTER;
        *key = m_press.virtual_key;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_KeyEventLParam(INT* lparam) override {
        if (lparam == nullptr) return E_POINTER;
        *lparam = m_lparam;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_PhysicalKeyStatus(COREWEBVIEW2_PHYSICAL_KEY_STATUS* status) override {
        if (status == nullptr) return E_POINTER;
        *status = m_status;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* value) override { return give_flag(m_handled, value); }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
        m_handled = value != FALSE;
        return S_OK;
    }
    [[nodiscard]] bool handled() const noexcept { return m_handled; }

private:
    key_press m_press;
    COREWEBVIEW2_PHYSICAL_KEY_STATUS m_status{};
    INT m_lparam = 0;
    bool m_handled = false;
};

class authentication_response final : public com_object<ICoreWebView2BasicAuthenticationResponse> {
public:
    HRESULT STDMETHODCALLTYPE get_UserName(LPWSTR* value) override { return hand_out(m_user_name, value); }
    HRESULT STDMETHODCALLTYPE put_UserName(LPCWSTR value) override {
        return guarded([&] {
            m_user_name = text_of(value);
            return S_OK;
        });
    }
    HRESULT STDMETHODCALLTYPE get_Password(LPWSTR* value) override { return hand_out(m_password, value); }
    HRESULT STDMETHODCALLTYPE put_Password(LPCWSTR value) override {
        return guarded([&] {
            m_password = text_of(value);
            return S_OK;
        });
    }
    [[nodiscard]] const std::wstring& user_name() const noexcept { return m_user_name; }
    [[nodiscard]] bool has_credentials() const noexcept { return !m_user_name.empty() || !m_password.empty(); }

private:
    std::wstring m_user_name;
    std::wstring m_password;
};

// GetDeferral stays E_NOTIMPL: the stand-in decides at once, when the handlers have returned, and
// does not model a decision that a backend makes later.
class authentication_args final : public com_object<ICoreWebView2BasicAuthenticationRequestedEventArgs> {
public:
    authentication_args(std::wstring uri, std::wstring challenge) noexcept
        : m_uri(std::move(uri)), m_challenge(std::move(challenge)) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* value) override { return hand_out(m_uri, value); }
    HRESULT STDMETHODCALLTYPE get_Challenge(LPWSTR* value) override { return hand_out(m_challenge, value); }
    HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2BasicAuthenticationResponse** response) override {
        return give(m_response.Get(), response);
    }
    HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* value) override { return give_flag(m_cancel, value); }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
        m_cancel = value != FALSE;
        return S_OK;
    }
    [[nodiscard]] bool cancelled() const noexcept { return m_cancel; }
    [[nodiscard]] const authentication_response& response() const noexcept { return *m_response.Get(); }

private:
    std::wstring m_uri;
    std::wstring m_challenge;
    ComPtr<authentication_response> m_response = make_com<authentication_response>();
    bool m_cancel = false;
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
    : m_session(std::move(shared)), m_webview(make_com<webview>(m_session, parent)) {
    m_session->attach(this);
}

controller::~controller() {
    m_session->detach(this);
    m_session->record({{"event", "released"}, {"object", "controller"}});
}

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

HRESULT STDMETHODCALLTYPE controller::Close() {
    if (m_closed) return S_OK;
    return guarded([&] {
        m_closed = true;
        const std::size_t held = m_webview->close() + m_accelerator_key_pressed.release();
        m_session->detach(this);
        m_session->record({{"event", "close"}, {"handlers_held", held}});
        return S_OK;
    });
}

HRESULT STDMETHODCALLTYPE controller::add_AcceleratorKeyPressed(ICoreWebView2AcceleratorKeyPressedEventHandler* handler,
                                                                EventRegistrationToken* token) {
    if (m_closed) return k_closed;
    return guarded([&] {
        const HRESULT result = m_accelerator_key_pressed.add(handler, token);
        if (SUCCEEDED(result)) {
            m_session->record({{"event", "subscribe"},
                               {"to", "AcceleratorKeyPressed"},
                               {"on", "controller"},
                               {"token", token->value}});
        }
        return result;
    });
}

HRESULT STDMETHODCALLTYPE controller::remove_AcceleratorKeyPressed(EventRegistrationToken token) {
    return guarded([&] {
        if (m_accelerator_key_pressed.remove(token)) {
            m_session->record({{"event", "unsubscribe"},
                               {"to", "AcceleratorKeyPressed"},
                               {"on", "controller"},
                               {"token", token.value}});
        }
        return S_OK;
    });
}

std::size_t controller::browser_exited() noexcept {
    m_closed = true;
    m_session->detach(this);
    return m_accelerator_key_pressed.release();
}

// The key reaches the backend as WebView2 hands it over (the IDL comments of
// ICoreWebView2AcceleratorKeyPressedEventArgs): the backend reads Ctrl, Shift and Alt with
// GetKeyState, so the thread's keyboard state says they are down while the handlers run, and no
// longer after. A key the backend did not handle gets the browser's default; of those the stand-in
// does only the reload of F5 and Ctrl+R (with Shift too), for every key-down, auto-repeats
// included: whether WebView2 reloads again for a repeat is undocumented, and doing so shows a
// backend that lets repeats through.
json controller::key(const key_press& press) {
    json line = {{"event", "key"},
                 {"vk", press.virtual_key},
                 {"kind", k_key_kind_names[static_cast<std::size_t>(press.kind)]},
                 {"ctrl", press.ctrl},
                 {"shift", press.shift},
                 {"alt", press.alt},
                 {"repeat", press.repeat}};
    if (m_closed) {
        line["error"] = "the controller is closed";
        return line;
    }
    const ComPtr<webview> view = m_webview;
    BYTE saved[256]{};
    const bool have_state = GetKeyboardState(saved) != FALSE;
    BYTE state[256]{};
    std::copy(std::begin(saved), std::end(saved), std::begin(state));
    const auto set = [&state](std::initializer_list<int> keys, bool down) {
        for (const int each : keys) state[each] = down ? 0x80 : 0;
    };
    set({VK_CONTROL, VK_LCONTROL}, press.ctrl);
    set({VK_SHIFT, VK_LSHIFT}, press.shift);
    set({VK_MENU, VK_LMENU}, press.alt);
    const bool down =
        press.kind == COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN || press.kind == COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN;
    set({static_cast<int>(press.virtual_key)}, down);
    SetKeyboardState(state);
    const std::size_t before = view->navigation_calls();
    auto args = make_com<key_args>(press);
    const std::size_t handlers =
        m_accelerator_key_pressed.raise(static_cast<ICoreWebView2Controller*>(this), args.Get());
    line["navigations_during"] = view->navigation_calls() - before;
    if (have_state) SetKeyboardState(saved);
    line["handlers"] = handlers;
    line["handled"] = args->handled();
    const bool reload_key = press.virtual_key == VK_F5 || (press.virtual_key == 'R' && press.ctrl && !press.alt);
    if (!args->handled() && down && reload_key && !m_closed) {
        view->reload_by_browser();
        line["default"] = "reload";
    } else {
        line["default"] = nullptr;
    }
    return line;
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

bool settings::is_on(std::string_view name) const noexcept {
    const auto found = m_switches.find(name);
    return found == m_switches.end() || found->second != FALSE;
}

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

template <class Handler>
HRESULT frame::subscribe(event_list<Handler>& list, const char* event, Handler* handler,
                         EventRegistrationToken* token) {
    return guarded([&] {
        const HRESULT result = list.add(handler, token);
        if (SUCCEEDED(result)) m_session->record(event_line("subscribe", event, token->value));
        return result;
    });
}

template <class Handler>
HRESULT frame::unsubscribe(event_list<Handler>& list, const char* event, EventRegistrationToken token) {
    return guarded([&] {
        if (list.remove(token)) m_session->record(event_line("unsubscribe", event, token.value));
        return S_OK;
    });
}

// Each frame has an id of its own, distinct from every other frame's of the webview, that stays
// with it across its navigations (ICoreWebView2Frame5::get_FrameId).
HRESULT STDMETHODCALLTYPE frame::get_FrameId(UINT32* id) {
    if (id == nullptr) return E_POINTER;
    *id = m_id;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE frame::add_Destroyed(ICoreWebView2FrameDestroyedEventHandler* handler,
                                               EventRegistrationToken* token) {
    return subscribe(m_destroyed_handlers, "Destroyed", handler, token);
}
HRESULT STDMETHODCALLTYPE frame::remove_Destroyed(EventRegistrationToken token) {
    return unsubscribe(m_destroyed_handlers, "Destroyed", token);
}

HRESULT STDMETHODCALLTYPE frame::IsDestroyed(BOOL* destroyed) { return give_flag(m_destroyed, destroyed); }

HRESULT STDMETHODCALLTYPE frame::add_NavigationStarting(ICoreWebView2FrameNavigationStartingEventHandler* handler,
                                                        EventRegistrationToken* token) {
    return subscribe(m_navigation_starting, "NavigationStarting", handler, token);
}
HRESULT STDMETHODCALLTYPE frame::remove_NavigationStarting(EventRegistrationToken token) {
    return unsubscribe(m_navigation_starting, "NavigationStarting", token);
}
HRESULT STDMETHODCALLTYPE frame::add_ContentLoading(ICoreWebView2FrameContentLoadingEventHandler* handler,
                                                    EventRegistrationToken* token) {
    return subscribe(m_content_loading, "ContentLoading", handler, token);
}
HRESULT STDMETHODCALLTYPE frame::remove_ContentLoading(EventRegistrationToken token) {
    return unsubscribe(m_content_loading, "ContentLoading", token);
}
HRESULT STDMETHODCALLTYPE frame::add_NavigationCompleted(ICoreWebView2FrameNavigationCompletedEventHandler* handler,
                                                         EventRegistrationToken* token) {
    return subscribe(m_navigation_completed, "NavigationCompleted", handler, token);
}
HRESULT STDMETHODCALLTYPE frame::remove_NavigationCompleted(EventRegistrationToken token) {
    return unsubscribe(m_navigation_completed, "NavigationCompleted", token);
}
HRESULT STDMETHODCALLTYPE frame::add_WebMessageReceived(ICoreWebView2FrameWebMessageReceivedEventHandler* handler,
                                                        EventRegistrationToken* token) {
    return subscribe(m_web_message_received, "WebMessageReceived", handler, token);
}
HRESULT STDMETHODCALLTYPE frame::remove_WebMessageReceived(EventRegistrationToken token) {
    return unsubscribe(m_web_message_received, "WebMessageReceived", token);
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

json frame::subscriptions() const {
    return {{"Destroyed", m_destroyed_handlers.size()},
            {"NavigationStarting", m_navigation_starting.size()},
            {"ContentLoading", m_content_loading.size()},
            {"NavigationCompleted", m_navigation_completed.size()},
            {"WebMessageReceived", m_web_message_received.size()}};
}

std::size_t frame::raise_navigation(ICoreWebView2NavigationStartingEventArgs* args) {
    return m_navigation_starting.raise(static_cast<ICoreWebView2Frame*>(this), args);
}

std::size_t frame::raise_content_loading(ICoreWebView2ContentLoadingEventArgs* args) {
    return m_content_loading.raise(static_cast<ICoreWebView2Frame*>(this), args);
}

std::size_t frame::raise_navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args) {
    return m_navigation_completed.raise(static_cast<ICoreWebView2Frame*>(this), args);
}

std::size_t frame::raise_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
    return m_web_message_received.raise(static_cast<ICoreWebView2Frame*>(this), args);
}

std::size_t frame::destroy() {
    if (m_destroyed) return 0;
    m_destroyed = true;
    const std::size_t raised = m_destroyed_handlers.raise(static_cast<ICoreWebView2Frame*>(this), nullptr);
    // A destroyed frame raises nothing more and lets go of the backend's handlers.
    m_destroyed_handlers.clear();
    m_navigation_starting.clear();
    m_content_loading.clear();
    m_navigation_completed.clear();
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

HRESULT STDMETHODCALLTYPE webview::get_Source(LPWSTR* uri) {
    if (m_closed) return k_closed;
    return hand_out(m_source, uri);
}

HRESULT STDMETHODCALLTYPE webview::get_Settings(ICoreWebView2Settings** result) {
    if (m_closed) return k_closed;
    return give(m_settings.Get(), result);
}

// The backend's own navigations are raised later from the message queue, never inside the call,
// as WebView2 raises them; they count as user-initiated (the IDL comment of
// ICoreWebView2NavigationStartingEventArgs::get_IsUserInitiated: "Navigations initiated via
// WebView2 APIs are considered as user initiated"). How one of an http or https address ends is
// what the last `answer` step set when the backend made the call.
void webview::navigate_later(std::wstring uri, navigation_plan plan, const char* cause) {
    if (!over_http(uri)) plan = {};
    ComPtr<webview> self(this);
    m_session->post([self, uri = std::move(uri), plan, cause] {
        if (self->m_closed) return;
        json line = self->navigation(uri, false, true, nullptr, plan);
        line["cause"] = cause;
        self->m_session->record(line);
        self->m_session->navigated();
    });
}

HRESULT STDMETHODCALLTYPE webview::Navigate(LPCWSTR uri) {
    if (m_closed) return k_closed;
    if (uri == nullptr) return E_INVALIDARG;
    return guarded([&] {
        std::wstring address(uri);
        m_session->record({{"event", "navigate"}, {"uri", narrow(address)}});
        ++m_navigation_calls;
        navigate_later(std::move(address), m_session->answer(), "Navigate");
        return S_OK;
    });
}

HRESULT STDMETHODCALLTYPE webview::NavigateToString(LPCWSTR html) {
    if (m_closed) return k_closed;
    if (html == nullptr) return E_INVALIDARG;
    return guarded([&] {
        m_session->record({{"event", "navigate_to_string"}, {"text", narrow(html)}});
        // The document's address is about:blank, as WebView2's own; it needs no network.
        navigate_later(L"about:blank", {}, "NavigateToString");
        return S_OK;
    });
}

// A reload navigates again to the address of the document shown (a navigation pending meanwhile
// is overtaken by it), as the browser reloads the entry it shows.
HRESULT STDMETHODCALLTYPE webview::Reload() {
    if (m_closed) return k_closed;
    return guarded([&] {
        m_session->record({{"event", "reload"}, {"by", "backend"}, {"uri", narrow(m_shown)}});
        ++m_navigation_calls;
        navigate_later(m_shown, m_session->answer(), "Reload");
        return S_OK;
    });
}

void webview::reload_by_browser() {
    m_session->record({{"event", "reload"}, {"by", "key"}, {"uri", narrow(m_shown)}});
    navigate_later(m_shown, m_session->answer(), "Reload");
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
HRESULT STDMETHODCALLTYPE webview::add_FrameNavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* handler,
                                                                EventRegistrationToken* token) {
    return subscribe(m_frame_navigation_completed, "FrameNavigationCompleted", handler, token);
}
HRESULT STDMETHODCALLTYPE webview::remove_FrameNavigationCompleted(EventRegistrationToken token) {
    return unsubscribe(m_frame_navigation_completed, "FrameNavigationCompleted", token);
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

HRESULT STDMETHODCALLTYPE webview::add_BasicAuthenticationRequested(
    ICoreWebView2BasicAuthenticationRequestedEventHandler* handler, EventRegistrationToken* token) {
    return subscribe(m_basic_authentication_requested, "BasicAuthenticationRequested", handler, token);
}
HRESULT STDMETHODCALLTYPE webview::remove_BasicAuthenticationRequested(EventRegistrationToken token) {
    return unsubscribe(m_basic_authentication_requested, "BasicAuthenticationRequested", token);
}

std::size_t webview::close() noexcept {
    m_closed = true;
    // The closed webview raises nothing more and lets go of every handler of the backend's. A
    // handler that someone still holds then is one the backend keeps (or has leaked).
    const std::size_t held = m_navigation_starting.release() + m_frame_navigation_starting.release() +
                             m_frame_navigation_completed.release() + m_navigation_completed.release() +
                             m_new_window_requested.release() + m_web_message_received.release() +
                             m_web_resource_requested.release() + m_script_dialog_opening.release() +
                             m_permission_requested.release() + m_process_failed.release() + m_frame_created.release() +
                             m_download_starting.release() + m_source_changed.release() + m_content_loading.release() +
                             m_basic_authentication_requested.release();
    m_frames.clear();
    m_pending.reset();
    m_view.destroy();
    m_session->detach(this);
    return held;
}

void webview::destroy_frames() {
    while (!m_frames.empty()) {
        // Frames of the top-level document first: each takes the frames inside it along.
        auto outer = std::find_if(m_frames.begin(), m_frames.end(),
                                  [](const auto& each) { return each.second->parent().empty(); });
        if (outer == m_frames.end()) outer = m_frames.begin();
        const std::string name = outer->first;
        destroy_frame_tree(name);
    }
}

std::size_t webview::destroy_frame_tree(const std::string& name) {
    const auto found = m_frames.find(name);
    if (found == m_frames.end()) return 0;
    const ComPtr<frame> target = found->second;
    m_frames.erase(found);
    std::vector<std::string> inside;
    for (const auto& [each, known] : m_frames)
        if (known->parent() == name) inside.push_back(each);
    for (const auto& each : inside) destroy_frame_tree(each);
    return target->destroy();
}

// Changes the source only; m_shown and the window stay as they are until load_content, or until
// the same-document branch of navigation, moves them on. The address is stored before the raise,
// so handlers run with the new one in place.
std::size_t webview::change_source(const std::wstring& uri, bool new_document) {
    m_source = uri;
    auto args = make_com<source_changed_args>(new_document);
    return m_source_changed.raise(static_cast<ICoreWebView2*>(this), args.Get());
}

std::optional<std::size_t> webview::load_content(const std::wstring& address, std::uint64_t id, bool error_page,
                                                 bool keep_frames) {
    m_shown = address;
    if (!keep_frames) destroy_frames();
    m_view.show_address(error_page ? L"(error page) " + address : address);
    auto args = make_com<content_loading_args>(error_page, id);
    return m_content_loading.raise(static_cast<ICoreWebView2*>(this), args.Get());
}

json webview::complete_navigation(const navigation_end& end) {
    auto done = make_com<navigation_completed_args>(end);
    const std::size_t handlers = m_navigation_completed.raise(static_cast<ICoreWebView2*>(this), done.Get());
    return {{"id", end.id},
            {"success", end.success},
            {"status", web_error_status_name(end.status)},
            {"http_status", end.http_status},
            {"error_page", end.error_page},
            {"handlers", handlers}};
}

// A 401 or a 407 asks the backend for credentials between ContentLoading and NavigationCompleted
// (the order of "Basic authentication for WebView2 apps": NavigationStarting, ContentLoading,
// BasicAuthenticationRequested, DOMContentLoaded, NavigationCompleted). A handler may cancel the
// request or give credentials; when none does either, WebView2 shows its own dialog for them (the
// IDL comment of ICoreWebView2_10::add_BasicAuthenticationRequested), which the record tells as
// `prompt`. For a proxy's challenge Uri names the proxy server (the IDL comment of
// ICoreWebView2BasicAuthenticationRequestedEventArgs::get_Uri); the stand-in's proxy is made up.
json webview::authenticate(const std::wstring& uri, int http_status) {
    const bool proxy = http_status == 407;
    const std::wstring asking = proxy ? L"http://proxy.standin.invalid:3128/" : uri;
    auto args = make_com<authentication_args>(asking, proxy ? L"Basic realm=\"proxy\"" : L"Basic realm=\"QELO\"");
    const std::size_t handlers = m_basic_authentication_requested.raise(static_cast<ICoreWebView2*>(this), args.Get());
    const bool credentials = !args->cancelled() && args->response().has_credentials();
    json line = {{"uri", narrow(asking)},
                 {"handlers", handlers},
                 {"cancelled", args->cancelled()},
                 {"credentials", credentials},
                 {"prompt", !args->cancelled() && !credentials}};
    if (credentials) line["user_name"] = narrow(args->response().user_name());
    return line;
}

// The navigation's answer arrives. A failure before any answer commits the runtime's error page
// (ContentLoading with IsErrorPage), or, with IsBuiltInErrorPageEnabled off, a blank page (its IDL
// comment: "a blank page is displayed"). Whether ContentLoading is raised for that blank page is
// undocumented; the stand-in raises none, so a backend has to learn of the failure from
// NavigationCompleted alone. A server's answer is its page, whatever its status.
void webview::finish(std::uint64_t id, const std::wstring& uri, const navigation_plan& plan, json& line) {
    if (plan.fail) {
        const bool built_in = m_settings->is_on("IsBuiltInErrorPageEnabled");
        if (built_in) {
            line["content_loading"] = *load_content(uri, id, true, false);
        } else {
            m_shown = uri;
            destroy_frames();
            m_view.show_address(L"(blank page) " + uri);
            line["content_loading"] = nullptr;
            line["blank"] = true;
        }
        if (m_closed) return;
        line["completed"] = complete_navigation({id, false, *plan.fail, 0, built_in});
        return;
    }
    const int http_status = over_http(uri) ? plan.http_status : 0;
    line["content_loading"] = *load_content(uri, id, false, false);
    if (m_closed) return;
    if (http_status == 401 || http_status == 407) {
        line["auth"] = authenticate(uri, http_status);
        if (m_closed) return;
    }
    const bool success = http_status < 400;
    line["completed"] = complete_navigation(
        {id, success, success ? COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN : error_status_of_response(http_status),
         http_status, false});
}

json webview::content(std::optional<int> fail) {
    json line = {{"event", "content"}};
    if (!m_pending) {
        line["error"] = "no navigation waits for its content";
        return line;
    }
    const pending_navigation arrived = *m_pending;
    m_pending.reset();
    navigation_plan plan = arrived.plan;
    plan.pending = false;
    if (fail) plan.fail = fail;
    line["uri"] = narrow(arrived.uri);
    line["id"] = arrived.id;
    finish(arrived.id, arrived.uri, plan, line);
    return line;
}

// Navigation ids as "Navigation events for WebView2 apps" gives them: each navigation has one of
// its own, on NavigationStarting, ContentLoading and NavigationCompleted alike, and a redirect
// keeps its navigation's. A redirect step continues the navigation pending, else the last one.
json webview::navigation(const std::wstring& uri, bool redirected, bool user, const std::string* frame_name,
                         const navigation_plan& plan) {
    if (frame_name != nullptr) return frame_navigation(uri, redirected, user, *frame_name);
    std::uint64_t id = 0;
    if (redirected && m_pending)
        id = m_pending->id;
    else if (redirected && m_last_navigation != 0)
        id = m_last_navigation;
    else
        id = m_next_navigation++;
    m_last_navigation = id;
    auto args = make_com<navigation_args>(uri, redirected, user, id);
    json line = {{"event", "navigation"},    {"uri", narrow(uri)}, {"frame", nullptr}, {"id", id},
                 {"redirected", redirected}, {"user", user}};
    if (over_http(uri)) line["plan"] = plan_line(plan);
    line["handlers"] = m_navigation_starting.raise(static_cast<ICoreWebView2*>(this), args.Get());
    line["cancelled"] = args->cancelled();
    if (m_closed) return line;
    const bool redirects_pending = m_pending && m_pending->id == id;
    if (args->cancelled()) {
        // A cancelled navigation ends at once (the IDL comment of put_Cancel), and the page shown
        // stays; a cancelled redirect ends the navigation it redirected.
        if (redirects_pending) {
            m_pending.reset();
            m_source = m_shown;
        }
        line["completed"] = complete_navigation({id, false, k_operation_canceled, 0, false});
        return line;
    }
    // A navigation that starts while another waits for its content overtakes it: the earlier one
    // completes, cancelled and with its own id, after the new one's NavigationStarting and before
    // the rest of the new one's events ("Navigation events for WebView2 apps", and the IDL comment
    // of COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED).
    if (m_pending) {
        const pending_navigation earlier = *m_pending;
        m_pending.reset();
        if (!redirects_pending) {
            line["overtaken"] = complete_navigation({earlier.id, false, k_operation_canceled, 0, false});
            if (m_closed) return line;
        }
    }
    if (plan.download) {
        // A link or location= to a file: the navigation never commits (no SourceChanged, no
        // ContentLoading, Source as it was) and completes as a failure, the connection aborted and
        // no HTTP status, before the download starts (WebView2Feedback #4417, #2163, #5172).
        line["completed"] =
            complete_navigation({id, false, COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED, 0, false});
        if (m_closed) return line;
        json started = download(uri);
        started.erase("event");
        line["download"] = std::move(started);
        return line;
    }
    // Source names the new address at once, as WebView2 may do (it documents only that
    // SourceChanged comes before ContentLoading). The new document replaces the old one with all
    // its frames when its content arrives: at once, or with a `content` step, the page before
    // staying shown meanwhile.
    line["source_changed"] = change_source(uri, true);
    if (m_closed) return line;
    if (plan.pending) {
        m_pending = pending_navigation{id, uri, plan};
        line["pending"] = true;
        return line;
    }
    finish(id, uri, plan, line);
    return line;
}

// A navigation within the document shown (a fragment, the history API) raises no
// NavigationStarting ("Navigation events for WebView2 apps") and no NavigationCompleted
// (WebView2Feedback #1405): only SourceChanged, for no new document. While another navigation
// waits for its content, Source keeps naming that navigation's target, so a backend that reads
// Source then reads the pending target, not the shown document's new address.
json webview::same_document(const std::wstring& uri) {
    m_shown = uri;
    m_view.show_address(uri);
    std::size_t handlers = 0;
    if (m_pending) {
        auto args = make_com<source_changed_args>(false);
        handlers = m_source_changed.raise(static_cast<ICoreWebView2*>(this), args.Get());
    } else {
        handlers = change_source(uri, false);
    }
    return {
        {"event", "same_document"}, {"uri", narrow(uri)}, {"source", narrow(m_source)}, {"source_changed", handlers}};
}

// A frame's navigation raises the webview's FrameNavigationStarting, then the frame's own
// NavigationStarting (the IDL comment of ICoreWebView2Frame2::add_NavigationStarting), with one
// new navigation id. Let through, it commits in the same frame, which stays the same object with
// the same FrameId: the frame's own ContentLoading, and the frames inside it go. Either way it
// ends with the webview's FrameNavigationCompleted and the frame's own NavigationCompleted. A frame
// no `frame` step made raises only the webview's events.
json webview::frame_navigation(const std::wstring& uri, bool redirected, bool user, const std::string& name) {
    const auto found = m_frames.find(name);
    const ComPtr<frame> target = found != m_frames.end() ? found->second : nullptr;
    const std::uint64_t id =
        redirected && target && target->navigation_id() != 0 ? target->navigation_id() : m_next_navigation++;
    auto args = make_com<navigation_args>(uri, redirected, user, id);
    json line = {{"event", "navigation"},    {"uri", narrow(uri)}, {"frame", name}, {"id", id},
                 {"redirected", redirected}, {"user", user}};
    std::size_t handlers = m_frame_navigation_starting.raise(static_cast<ICoreWebView2*>(this), args.Get());
    if (target) {
        line["frame_id"] = target->id();
        target->set_navigation_id(id);
        handlers += target->raise_navigation(args.Get());
    }
    line["handlers"] = handlers;
    line["cancelled"] = args->cancelled();
    if (m_closed) return line;
    navigation_end end{id, true, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN, over_http(uri) ? 200 : 0, false};
    if (args->cancelled()) {
        end = {id, false, k_operation_canceled, 0, false};
    } else if (target) {
        std::vector<std::string> inside;
        for (const auto& [each, known] : m_frames)
            if (known->parent() == name) inside.push_back(each);
        for (const auto& each : inside) destroy_frame_tree(each);
        target->set_address(uri);
        auto loading = make_com<content_loading_args>(false, id);
        line["content_loading"] = target->raise_content_loading(loading.Get());
    }
    auto done = make_com<navigation_completed_args>(end);
    std::size_t completed = m_frame_navigation_completed.raise(static_cast<ICoreWebView2*>(this), done.Get());
    if (target) completed += target->raise_navigation_completed(done.Get());
    line["completed"] = {{"id", end.id},
                         {"success", end.success},
                         {"status", web_error_status_name(end.status)},
                         {"http_status", end.http_status},
                         {"handlers", completed}};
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

json webview::message(const std::string* frame_name, const std::optional<std::wstring>& source, const web_message& body,
                      bool stale) {
    json line = {{"event", "message"}};
    line["frame"] = frame_name != nullptr ? json(*frame_name) : json(nullptr);
    if (body.string) {
        line["text"] = narrow(*body.string);
    } else {
        line["json"] = narrow(body.json);
    }
    std::size_t handlers = 0;
    if (frame_name != nullptr) {
        const auto found = m_frames.find(*frame_name);
        if (found == m_frames.end()) {
            line["error"] = "no frame " + *frame_name;
            return line;
        }
        const ComPtr<frame> target = found->second;
        const std::wstring from = source.value_or(target->address());
        line["source"] = narrow(from);
        // A frame inside a frame was never handed to the backend (no FrameCreated), so its
        // messages reach nobody.
        if (!target->parent().empty()) line["nested"] = true;
        auto args = make_com<message_args>(from, body);
        handlers = target->raise_message(args.Get());
    } else {
        // The top-level document is the one that posts, the one shown. A message from another
        // address than the shown one's tells that the window shows that document now: it is taken
        // as loaded, a navigation of its own (SourceChanged, ContentLoading; its frames stay), before
        // the message arrives. A navigation pending meanwhile is left as it is. A stale one was
        // posted by a document the window has left, and arrives only now.
        if (source && *source != m_shown && !stale) {
            const std::uint64_t id = m_next_navigation++;
            m_last_navigation = id;
            change_source(*source, true);
            line["loaded"] = {{"id", id}, {"content_loading", *load_content(*source, id, false, true)}};
        }
        const std::wstring from = stale ? *source : m_shown;
        line["source"] = narrow(from);
        if (stale) line["stale"] = true;
        auto args = make_com<message_args>(from, body);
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

// FrameCreated is raised for the frames of the top-level document only (WebView2Feedback #2440,
// #2836): a frame inside a frame exists, navigates and is destroyed, but the backend never gets
// its object.
json webview::create_frame(const std::string& name, const std::string* parent) {
    json line = {{"event", "frame"}, {"name", name}};
    line["parent"] = parent != nullptr ? json(*parent) : json(nullptr);
    if (m_frames.count(name) != 0) {
        line["error"] = "a frame " + name + " exists already";
        return line;
    }
    if (parent != nullptr && m_frames.count(*parent) == 0) {
        line["error"] = "no frame " + *parent;
        return line;
    }
    const UINT32 id = m_next_frame_id++;
    auto created = make_com<frame>(m_session, widen(name), parent != nullptr ? *parent : std::string(), id);
    m_frames.emplace(name, created);
    line["frame_id"] = id;
    if (parent != nullptr) {
        line["nested"] = true;
        line["handlers"] = 0;
    } else {
        auto args = make_com<frame_created_args>(created);
        line["handlers"] = m_frame_created.raise(static_cast<ICoreWebView2*>(this), args.Get());
    }
    line["subscriptions"] = created->subscriptions();
    return line;
}

json webview::destroy_frame(const std::string& name) {
    json line = {{"event", "frame_destroyed"}, {"name", name}};
    if (m_frames.count(name) == 0) {
        line["error"] = "no frame " + name;
        return line;
    }
    line["handlers"] = destroy_frame_tree(name);
    return line;
}

// The top-level navigation in progress fails, or, with none pending, the last one, whose load the
// script says failed after all: the runtime's error page, then NavigationCompleted.
json webview::load_failed(const std::string& name, int status) {
    json line = {{"event", "load_failed"}, {"status", name}};
    std::uint64_t id = m_last_navigation;
    std::wstring uri = m_source;
    if (m_pending) {
        id = m_pending->id;
        uri = m_pending->uri;
        m_pending.reset();
    }
    line["id"] = id;
    navigation_plan plan;
    plan.fail = status;
    finish(id, uri, plan, line);
    line["handlers"] = line.contains("completed") ? line["completed"]["handlers"] : json(0);
    return line;
}

// The main frame's process ending takes every frame along, and the webview shows its error page
// in a new process (the IDL comment of COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED), or
// a blank page with IsBuiltInErrorPageEnabled off (its IDL comment names render process failure
// too). Which navigation events come with that page is undocumented: the stand-in raises its
// ContentLoading alone (with a navigation id of its own; none for the blank page), no
// NavigationStarting and no NavigationCompleted. The browser process ending closes the webview
// (the IDL comment of COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED: "The WebView
// automatically moves to the Closed state"): it is closed already while the handlers run, and lets
// go of them once they have returned.
json webview::process_failed(const std::string& name, int kind) {
    const bool browser = kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
    auto args = make_com<process_failed_args>(kind);
    if (browser) m_closed = true;
    json line = {{"event", "process_failed"}, {"kind", name}};
    line["handlers"] = m_process_failed.raise(static_cast<ICoreWebView2*>(this), args.Get());
    if (browser) {
        line["closed"] = true;
        line["handlers_held"] = close();
        return line;
    }
    if (m_closed || kind != COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED) return line;
    destroy_frames();
    if (m_settings->is_on("IsBuiltInErrorPageEnabled")) {
        const std::uint64_t id = m_next_navigation++;
        line["error_page"] = {{"id", id}, {"content_loading", *load_content(m_shown, id, true, false)}};
    } else {
        m_view.show_address(L"(blank page) " + m_shown);
        line["error_page"] = nullptr;
    }
    return line;
}

}  // namespace varn::standin
