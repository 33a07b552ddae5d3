// The question where to save a download: the desktop's save dialog for one download of one
// window. The window holds at most one at a time (a page that starts a download per click would
// otherwise stack a dialog per click, each holding a connection of the page's). The question owns
// the dialog and a reference to the download; ended unanswered (the window closed, or left the
// page that asked), it cancels the download and destroys the dialog, so nothing is written.
#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <functional>
#include <memory>
#include <string>

#include "gobject_ptr.hpp"

namespace varn::gtk {

class save_question {
public:
    // Called once, when the user has answered (the download then has its destination or has been
    // cancelled); the owner may free the question inside it.
    using answered_callback = std::function<void()>;

    // Opens the dialog, titled `title`, transient for `parent`, on the user's download folder with
    // the server's suggested name. nullptr, with the download cancelled, when it cannot be opened.
    [[nodiscard]] static std::unique_ptr<save_question> ask(WebKitDownload* download, GtkWindow* parent,
                                                            const std::string& title, const char* suggested_name,
                                                            answered_callback answered) noexcept;
    ~save_question();
    save_question(const save_question&) = delete;
    save_question& operator=(const save_question&) = delete;

private:
    save_question(WebKitDownload* download, GtkFileChooserNative* chooser, answered_callback answered) noexcept;
    static void on_response(GtkNativeDialog* dialog, int response, gpointer self) noexcept;

    gobj<WebKitDownload> m_download;
    gobj<GtkFileChooserNative> m_chooser;
    answered_callback m_answered;
    bool m_answered_already = false;
};

}  // namespace varn::gtk
