// The window's webview events as its session's events (window_session.hpp): WebView2's facts are
// read here, and every decision is the session's.
#include <string>
#include <string_view>

#include "download_rule.hpp"
#include "local_request.hpp"
#include "navigation_rule.hpp"
#include "notice.hpp"
#include "webview_text.hpp"
#include "webview_window.hpp"

namespace varn::win32 {
namespace {

// WebView2 names a document made from a string (NavigateToString) about:blank, or a data: address
// of its text: the window's notice is the only one it makes.
bool is_string_document(std::string_view address) noexcept {
    return address == "about:blank" || address.starts_with("data:text/html");
}

// How a top-level navigation ended, from what WebView2 says of it. IsSuccess is FALSE for far more
// than a service that cannot be reached (WebView2.idl, IsSuccess): the server's own page with an
// error status (HttpStatusCode, from the server's answer; 0 without one), a request for
// credentials (401, or 407 from a proxy, which the runtime answers with its own prompt: "Basic
// authentication for WebView2 apps"), a navigation the app or a later navigation cancelled
// (OPERATION_CANCELED), and a navigation that turned into a download, which ends
// CONNECTION_ABORTED without an answer before DownloadStarting (WebView2Feedback #4417, #5172).
shell::load_outcome outcome_of(ICoreWebView2NavigationCompletedEventArgs& args) noexcept {
    BOOL success = FALSE;
    if (FAILED(args.get_IsSuccess(&success))) return shell::load_outcome::network_failure;
    if (success) return shell::load_outcome::loaded;
    COREWEBVIEW2_WEB_ERROR_STATUS status{};
    if (FAILED(args.get_WebErrorStatus(&status))) status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
    int http_status = 0;
    com_ptr<ICoreWebView2NavigationCompletedEventArgs2> with_status;
    if (SUCCEEDED(args.QueryInterface(IID_PPV_ARGS(with_status.put()))) && with_status)
        with_status->get_HttpStatusCode(&http_status);
    switch (status) {
        case COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED: return shell::load_outcome::cancelled;
        case COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED:
            // With an answer, the page stopped itself (window.stop()); without one, a download.
            return http_status == 0 ? shell::load_outcome::download : shell::load_outcome::cancelled;
        case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_COMMON_NAME_IS_INCORRECT:
        case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_EXPIRED:
        case COREWEBVIEW2_WEB_ERROR_STATUS_CLIENT_CERTIFICATE_CONTAINS_ERRORS:
        case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_REVOKED:
        case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_IS_INVALID: return shell::load_outcome::tls_failure;
        default: break;
    }
    if (http_status == 401 || http_status == 407) return shell::load_outcome::authentication;
    if (http_status >= 400) return shell::load_outcome::http_page;
    return shell::load_outcome::network_failure;
}

}  // namespace

// What every decision about the window's document reads (the command's origin test, downloads):
// the document the window shows, as the session has it from ContentLoading. Not the webview's
// Source, which may already name the target of a navigation still on its way (WebView2 changes it
// at SourceChanged, between NavigationStarting and ContentLoading).
std::optional<std::string> webview_window::current_address() const { return m_session.shown_address(); }

// A refused navigation is cancelled before it starts, so the page shown stays as it was. The one
// navigation the rule does not decide is the notice the window asked for itself.
HRESULT webview_window::on_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args) noexcept {
    if (args == nullptr) return S_OK;
    try {
        const auto uri = read_text([args](LPWSTR* out) { return args->get_Uri(out); });
        UINT64 id = 0;
        BOOL user = FALSE;
        BOOL redirect = FALSE;
        args->get_NavigationId(&id);
        args->get_IsUserInitiated(&user);
        args->get_IsRedirected(&redirect);
        const std::string address = uri.value_or("");
        const shell::navigation_request request{address, user != FALSE, redirect != FALSE,
                                                uri && is_string_document(address)};
        if (!uri || m_session.starting(id, request) == shell::navigation_decision::cancel) args->put_Cancel(TRUE);
    } catch (...) {
        args->put_Cancel(TRUE);
    }
    return S_OK;
}

HRESULT webview_window::on_frame_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args) noexcept {
    if (args == nullptr) return S_OK;
    try {
        const auto uri = read_text([args](LPWSTR* out) { return args->get_Uri(out); });
        if (!uri || m_session.decide(shell::navigation_request{*uri}) == shell::navigation_decision::cancel)
            args->put_Cancel(TRUE);
    } catch (...) {
        args->put_Cancel(TRUE);
    }
    return S_OK;
}

HRESULT webview_window::on_navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args) noexcept {
    if (args == nullptr) return S_OK;
    UINT64 id = 0;
    args->get_NavigationId(&id);
    try {
        const shell::load_outcome outcome = outcome_of(*args);
        // A navigation that failed without an answer replaces the document with the runtime's
        // error page, or with a blank page when that is off, as here ("a blank page is displayed",
        // WebView2.idl, IsBuiltInErrorPageEnabled), which raises no ContentLoading of its own: the
        // document before is gone either way, with its calls.
        if (outcome == shell::load_outcome::network_failure || outcome == shell::load_outcome::tls_failure) {
            document_gone(m_top_document);
            m_top_document = m_next_document++;
            apply(m_session.committed(id, "", true));
        }
        apply(m_session.completed(id, outcome));
    } catch (...) {}
    return S_OK;
}

// A navigation within the document the window shows (a fragment, the history API): the same
// document under its new address. The session keeps the origin, which such a navigation cannot
// change, whatever Source names while a navigation to a new document is on its way.
HRESULT webview_window::on_source_changed(ICoreWebView2SourceChangedEventArgs* args) noexcept {
    BOOL new_document = TRUE;
    if (args == nullptr || FAILED(args->get_IsNewDocument(&new_document)) || new_document || !m_webview) return S_OK;
    try {
        if (const auto source = read_text([this](LPWSTR* out) { return m_webview->get_Source(out); }))
            m_session.moved_within(*source);
    } catch (...) {}
    return S_OK;
}

// The new document's content begins to load: from now on it is the one the window shows, under
// the Source of that moment. The document before is gone with its calls still waiting, and the
// next document's calls are its own.
HRESULT webview_window::on_content_loading(ICoreWebView2ContentLoadingEventArgs* args) noexcept {
    document_gone(m_top_document);
    m_top_document = m_next_document++;
    try {
        BOOL error_page = TRUE;
        UINT64 id = 0;
        if (args != nullptr) {
            args->get_IsErrorPage(&error_page);
            args->get_NavigationId(&id);
        }
        const auto source =
            m_webview ? read_text([this](LPWSTR* out) { return m_webview->get_Source(out); }) : std::nullopt;
        apply(m_session.committed(id, source.value_or(""), error_page != FALSE || !source));
    } catch (...) {
        apply(m_session.committed(std::nullopt, "", true));
    }
    return S_OK;
}

// The page's process ended (crashed, killed, out of memory), or the whole browser process, which
// takes the webview with it: "The WebView automatically moves to the Closed state. The app has to
// recreate a new WebView" (WebView2.idl, BROWSER_PROCESS_EXITED). A frame's process or a page that
// stopped answering leaves the window's document where it is.
HRESULT webview_window::on_process_failed(ICoreWebView2ProcessFailedEventArgs* args) noexcept {
    COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
    if (args == nullptr || FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
    try {
        if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED) {
            COREWEBVIEW2_PROCESS_FAILED_REASON reason = COREWEBVIEW2_PROCESS_FAILED_REASON_UNEXPECTED;
            com_ptr<ICoreWebView2ProcessFailedEventArgs2> with_reason;
            if (SUCCEEDED(args->QueryInterface(IID_PPV_ARGS(with_reason.put()))) && with_reason)
                with_reason->get_Reason(&reason);
            apply(m_session.page_process_ended(reason == COREWEBVIEW2_PROCESS_FAILED_REASON_OUT_OF_MEMORY));
        } else if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED)
            apply(m_session.engine_ended());
    } catch (...) {}
    return S_OK;
}

// F5 and Ctrl+R are the window's reload keys. An auto-repeat (WasKeyDown) acts no more, as in
// Microsoft's samples, and the session's action comes from its own timer, after this event.
HRESULT webview_window::on_key(ICoreWebView2AcceleratorKeyPressedEventArgs* args) noexcept {
    COREWEBVIEW2_KEY_EVENT_KIND kind{};
    UINT key_code = 0;
    if (args == nullptr || FAILED(args->get_KeyEventKind(&kind)) || FAILED(args->get_VirtualKey(&key_code)))
        return S_OK;
    if (kind != COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN && kind != COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN)
        return S_OK;
    const bool reload = key_code == VK_F5 || (key_code == 'R' && (GetKeyState(VK_CONTROL) & 0x8000) != 0);
    if (!reload) return S_OK;
    COREWEBVIEW2_PHYSICAL_KEY_STATUS status{};
    const bool repeat = SUCCEEDED(args->get_PhysicalKeyStatus(&status)) && status.WasKeyDown;
    try {
        const shell::key_answer answer = m_session.key(shell::window_key::reload, repeat);
        if (answer.handled) args->put_Handled(TRUE);
        apply(answer.actions);
    } catch (...) {}
    return S_OK;
}

// The notice is the local origin's page as that origin serves it, fresh nonces and policy written
// into the document, since a document made from a string has no response headers. Its address is
// about:blank: no page of an allowed host, so the permission layer grants it nothing, and the
// bridge script defines nothing there.
void webview_window::show_notice() noexcept {
    try {
        if (!m_webview) return;
        const auto document = shell::notice_document(m_host.config());
        const auto text = document ? widen(*document) : std::nullopt;
        if (text) m_webview->NavigateToString(text->c_str());
    } catch (...) {}
}

void webview_window::navigate(const std::string& address) noexcept {
    try {
        const auto text = widen(address);
        if (text && m_webview) m_webview->Navigate(text->c_str());
    } catch (...) {}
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

// A download goes ahead, through the runtime's own download interface, only as the download rule
// allows (download_rule.hpp). WebView2 does not say which frame started a download, so the file's
// origin stands in for it: a sign-in frame inside a QELO page can start none. Everything else is
// cancelled before anything is written. The page shown stays either way.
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

}  // namespace varn::win32
