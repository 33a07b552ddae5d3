#include "window_downloads.hpp"

#include <optional>
#include <string>

#include "gtk_window.hpp"
#include "permissions.hpp"
#include "url.hpp"

namespace varn::gtk {
namespace {

// The address a download's file comes from; for a blob, the address of the document that made it
// (URL Standard: a blob URL's origin is that of the URL in its path).
std::optional<url::url_record> download_source(const char* uri) {
    auto address = uri ? url::parse(uri) : std::nullopt;
    if (address && address->scheme == "blob" && address->opaque_path && !address->path.empty())
        return url::parse(address->path.front());
    return address;
}

}  // namespace

// A response is shown when the webview can show it. One it would save instead (an attachment, or
// a type it cannot show) becomes a download only when it answers a navigation of the window's own
// document while the window shows the QELO page; anything else, a frame's above all, is dropped
// and the page stays as it was.
void window_downloads::decide_response(WebKitResponsePolicyDecision* decision) noexcept {
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
    SoupMessageHeaders* headers = response ? webkit_uri_response_get_http_headers(response) : nullptr;
    const char* disposition = headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
    const bool attachment = disposition && g_ascii_strncasecmp(disposition, "attachment", 10) == 0;
    if (!attachment && webkit_response_policy_decision_is_mime_type_supported(decision)) {
        webkit_policy_decision_use(WEBKIT_POLICY_DECISION(decision));
    } else if (webkit_response_policy_decision_is_main_frame_main_resource(decision) && m_window.shows_granted_page()) {
        webkit_policy_decision_download(WEBKIT_POLICY_DECISION(decision));
    } else {
        webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
    }
}

// No file is written without the user's choice, and no page but the QELO page may even ask: a
// download is the QELO page's when the window shows that page and the file comes from its origin
// (its own address, or a blob it made). A download from any other page or frame, or one whose
// source cannot be told (a data: address), is cancelled before anything is written.
bool window_downloads::accepts_download(WebKitDownload* download) noexcept {
    try {
        WebKitURIRequest* request = webkit_download_get_request(download);
        const auto source = download_source(request ? webkit_uri_request_get_uri(request) : nullptr);
        return source && m_window.shows_granted_page() &&
               shell::is_granted_page(m_window.label(), source->href(), m_window.config().grants());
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
void window_downloads::end_save_question_unless_from(const std::string& shown) noexcept {
    if (!m_save) return;
    try {
        const auto address = shown.empty() ? std::nullopt : url::parse(shown);
        if (!m_window.shows_notice() && address && address->origin() == m_save_origin) return;
    } catch (...) {}
    end_save_question();
}

}  // namespace varn::gtk
