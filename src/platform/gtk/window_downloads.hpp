// A window's downloads: which response becomes a download, which download may ask where to save,
// and the one save dialog the window may have open (save_question.hpp). The window owns it, and
// it reads the window's state (the document it shows, whether that is the trusted page) from the
// window itself.
#pragma once

#include <webkit/webkit.h>

#include <memory>
#include <optional>
#include <string>

#include "save_question.hpp"

namespace varn::gtk {

class gtk_window;

class window_downloads {
public:
    explicit window_downloads(gtk_window& window) noexcept : m_window(window) {}
    window_downloads(const window_downloads&) = delete;
    window_downloads& operator=(const window_downloads&) = delete;

    // The response to a navigation: shown, saved or dropped.
    void decide_response(WebKitResponsePolicyDecision* decision) noexcept;
    // A download the webview has started, in any of the application's webviews.
    static void on_download_started(WebKitNetworkSession*, WebKitDownload* download, gpointer) noexcept;
    // The window's save dialog ends unanswered: its download is cancelled and nothing is written.
    void end_save_question() noexcept;
    // The window has committed the document at `shown` (none, or the notice).
    void end_save_question_unless_from(const std::optional<std::string>& shown) noexcept;

private:
    bool accepts_download(WebKitDownload* download) noexcept;
    void ask_destination(WebKitDownload* download, const char* suggested_name) noexcept;
    static gboolean on_decide_destination(WebKitDownload* download, const char* suggested_name, gpointer view) noexcept;

    gtk_window& m_window;
    // The one save dialog the window may have open, and the origin of the page it asks for: a
    // document of another origin (or the notice) in the window ends it, with its download.
    std::unique_ptr<save_question> m_save;
    std::string m_save_origin;
};

}  // namespace varn::gtk
