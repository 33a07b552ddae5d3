// The GTK application: the GtkApplication and its event loop, the network session (the webview
// profile) and the web context every window's webview shares. Its windows (gtk_window.hpp) belong
// to their GtkWindow and are freed with it.
#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <chrono>
#include <optional>
#include <string>

#include "app_config.hpp"
#include "gobject_ptr.hpp"
#include "shell.hpp"

namespace varn::gtk {

class gtk_application final : public shell::application_base {
public:
    gtk_application(shell::app_builder builder, config::app_config configuration, std::string key,
                    std::string extension_folder)
        : application_base(std::move(builder), std::move(configuration)),
          m_key(std::move(key)),
          m_extension_folder(std::move(extension_folder)) {}
    ~gtk_application() override {
        if (m_app) {
            g_signal_handlers_disconnect_by_data(m_app.get(), this);
            close_all_windows();
        }
    }
    gtk_application(const gtk_application&) = delete;
    gtk_application& operator=(const gtk_application&) = delete;

    // The GtkApplication and the webview profile; before run().
    tl::expected<void, shell::shell_error> create();
    int run() override;
    tl::expected<void, shell::shell_error> build_window(shell::window_builder builder) override;

    WebKitNetworkSession* session() const noexcept { return m_session.get(); }
    GtkApplication* native() const noexcept { return m_app.get(); }

    // The web context of the application's webviews: their web processes, the extension with this
    // run's key and the user agent, and the local origin's scheme. Made by the first window and
    // shared by every later one; the extension's user agent is fixed then, so a window that asks
    // for another one gets none (nullptr).
    WebKitWebContext* context_for(const std::string& user_agent);
    const std::string& key() const noexcept { return m_key; }
    const std::string& extension_folder() const noexcept { return m_extension_folder; }

private:
    static void on_activate(GtkApplication*, gpointer self) noexcept;
    void setup_once() noexcept;
    void close_all_windows() noexcept;

    std::string m_key;
    std::string m_extension_folder;
    gobj<GtkApplication> m_app;
    gobj<WebKitNetworkSession> m_session;
    gobj<WebKitWebContext> m_context;
    std::string m_context_user_agent;
    bool m_setup_done = false;
    int m_exit_code = 0;
};

}  // namespace varn::gtk
