#include "save_question.hpp"

#include <utility>

namespace varn::gtk {

save_question::save_question(WebKitDownload* download, GtkFileChooserNative* chooser,
                             answered_callback answered) noexcept
    : m_download(WEBKIT_DOWNLOAD(g_object_ref(download))), m_chooser(chooser), m_answered(std::move(answered)) {}

save_question::~save_question() {
    g_signal_handlers_disconnect_by_data(m_chooser.get(), this);
    if (m_answered_already) return;
    // Unanswered: nothing is written, and the dialog goes with its confirmation, if one is open.
    webkit_download_cancel(m_download.get());
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(m_chooser.get()));
}

std::unique_ptr<save_question> save_question::ask(WebKitDownload* download, GtkWindow* parent, const std::string& title,
                                                  const char* suggested_name, answered_callback answered) noexcept {
    try {
        auto* chooser =
            gtk_file_chooser_native_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
        if (!chooser) {
            webkit_download_cancel(download);
            return nullptr;
        }
        std::unique_ptr<save_question> question(new save_question(download, chooser, std::move(answered)));
        // Not modal: a modal dialog would hold the window's close request until it is answered,
        // and closing the window must end the application whatever dialog is open.
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), FALSE);
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
        if (const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) {
            gobj<GFile> start(g_file_new_for_path(folder));
            gtk_file_chooser_set_current_folder(files, start.get(), nullptr);
        }
        gchar_ptr name(g_path_get_basename(suggested_name && *suggested_name ? suggested_name : "download"));
        gtk_file_chooser_set_current_name(files, name.get());
        G_GNUC_END_IGNORE_DEPRECATIONS
        g_signal_connect(chooser, "response", G_CALLBACK(on_response), question.get());
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
        return question;
    } catch (...) {
        webkit_download_cancel(download);
        return nullptr;
    }
}

void save_question::on_response(GtkNativeDialog* dialog, int response, gpointer self) noexcept {
    auto* question = static_cast<save_question*>(self);
    question->m_answered_already = true;
    g_signal_handlers_disconnect_by_data(dialog, self);
    gobj<GFile> file(response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog)) : nullptr);
    gchar_ptr path(file ? g_file_get_path(file.get()) : nullptr);
    WebKitDownload* download = question->m_download.get();
    if (!path) {
        // Cancelled (or not a local file): the download ends with nothing written.
        webkit_download_cancel(download);
    } else {
        // The dialog has asked before replacing an existing file.
        webkit_download_set_allow_overwrite(download, TRUE);
        webkit_download_set_destination(download, path.get());
    }
    // The owner may free the question now; nothing of it is touched after.
    try {
        if (auto answered = std::move(question->m_answered)) answered();
    } catch (...) {}
}

}  // namespace varn::gtk
