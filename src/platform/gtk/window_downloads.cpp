#include "window_downloads.hpp"

#include <optional>
#include <string>

#include "download_rule.hpp"
#include "gtk_window.hpp"
#include "url.hpp"

namespace varn::gtk {

// What the response becomes is the download rule's (handle_response).
void window_downloads::decide_response(WebKitResponsePolicyDecision* decision) noexcept {
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
    SoupMessageHeaders* headers = response ? webkit_uri_response_get_http_headers(response) : nullptr;
    const char* disposition = headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
    const shell::response_facts facts{
        .attachment = disposition && shell::is_attachment(disposition),
        .showable = webkit_response_policy_decision_is_mime_type_supported(decision) != FALSE,
        .top_level = webkit_response_policy_decision_is_main_frame_main_resource(decision) != FALSE,
        .shows_trusted = m_window.shows_granted_page(),
    };
    switch (shell::handle_response(facts)) {
        case shell::response_handling::show: webkit_policy_decision_use(WEBKIT_POLICY_DECISION(decision)); break;
        case shell::response_handling::download:
            webkit_policy_decision_download(WEBKIT_POLICY_DECISION(decision));
            break;
        case shell::response_handling::drop: webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision)); break;
    }
}

// The download rule (allows_download) decides, from the file's address; the notice is no page.
bool window_downloads::accepts_download(WebKitDownload* download) noexcept {
    try {
        WebKitURIRequest* request = webkit_download_get_request(download);
        const char* file = request ? webkit_uri_request_get_uri(request) : nullptr;
        return file && !m_window.shows_notice() &&
               shell::allows_download(m_window.label(), m_window.shown_address(), file, m_window.config().grants());
    } catch (...) {
        return false;
    }
}

void window_downloads::on_download_started(WebKitNetworkSession*, WebKitDownload* download, gpointer) noexcept {
    WebKitWebView* view = webkit_download_get_web_view(download);
    gtk_window* window = view ? gtk_window::of_view(view) : nullptr;
    window_downloads* downloads = window ? &window->downloads() : nullptr;
    if (!downloads || downloads->m_save || !downloads->accepts_download(download)) {
        webkit_download_cancel(download);
        return;
    }
    // Connected to the webview's life: a window closed meanwhile cancels the download instead.
    g_signal_connect_object(download, "decide-destination", G_CALLBACK(on_decide_destination), view, G_CONNECT_DEFAULT);
}

gboolean window_downloads::on_decide_destination(WebKitDownload* download, const char* suggested_name,
                                                 gpointer view) noexcept {
    if (gtk_window* window = gtk_window::of_view(WEBKIT_WEB_VIEW(view)))
        window->downloads().ask_destination(download, suggested_name);
    else
        webkit_download_cancel(download);
    // Decided later, when the user has answered; nothing is written until then.
    return TRUE;
}

// One question at a time: a download that comes while the window's save dialog is open is
// cancelled. The dialog is titled by the program's name, and it opens on the user's download
// folder with the name the server suggested.
void window_downloads::ask_destination(WebKitDownload* download, const char* suggested_name) noexcept {
    try {
        const auto shown = m_window.shown_address();
        const auto page = shown ? url::parse(*shown) : std::nullopt;
        if (m_save || !page || !m_window.shows_granted_page()) {
            webkit_download_cancel(download);
            return;
        }
        auto* window = GTK_WINDOW(gtk_widget_get_root(GTK_WIDGET(m_window.view())));
        const std::string title = std::string(m_window.config().product_name()) + " — Save File";
        m_save = save_question::ask(download, window, title, suggested_name, [this] { m_save.reset(); });
        m_save_origin = m_save ? page->origin() : std::string();
    } catch (...) {
        m_save.reset();
        webkit_download_cancel(download);
    }
}

void window_downloads::end_save_question() noexcept { m_save.reset(); }

// A save dialog belongs to the page that asked: when the window shows a document of another
// origin, or the notice, or none, the dialog goes, and its download with it.
void window_downloads::end_save_question_unless_from(const std::optional<std::string>& shown) noexcept {
    if (!m_save) return;
    try {
        const auto address = shown ? url::parse(*shown) : std::nullopt;
        if (!m_window.shows_notice() && address && address->origin() == m_save_origin) return;
    } catch (...) {}
    end_save_question();
}

}  // namespace varn::gtk
