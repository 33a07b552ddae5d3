// One shell window: a GtkWindow with one webview, its page calls (page_calls.hpp), its keys
// (window_shortcuts.hpp) and its downloads (window_downloads.hpp). What the window shows and does
// about it (the document shown, the navigation in flight, the notice and its tries, the reload
// after an ended web process, the bounds on returns and on navigations no user started) is its
// session's (window_session.hpp): the window tells the session what WebKit reports and applies what
// the session answers. The GtkWindow owns this object (freed when the GtkWindow is destroyed); the
// object owns the webview's reference, its signal connections and the session's timers
// (session_timers.hpp).
#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dialog_rule.hpp"
#include "gobject_ptr.hpp"
#include "page_calls.hpp"
#include "session_timers.hpp"
#include "shell.hpp"
#include "test_network.hpp"
#include "window_downloads.hpp"
#include "window_session.hpp"
#include "window_shortcuts.hpp"

namespace varn::gtk {

class gtk_application;

class gtk_window final : public shell::invoke_window {
public:
    gtk_window(gtk_application& app, shell::window_settings settings);
    ~gtk_window() override;
    gtk_window(const gtk_window&) = delete;
    gtk_window& operator=(const gtk_window&) = delete;

    // Builds the window and its webview and hands the state to the window, which frees it when it
    // is destroyed. On failure the state is freed here and no window remains.
    static tl::expected<void, shell::shell_error> open(std::unique_ptr<gtk_window> state, GtkApplication* application);

    std::string_view label() const noexcept override { return m_settings.label; }

    // What the command reads as the page's address is the document the window shows (see
    // shown_address), never the webview's address, which can name a page still on its way.
    std::optional<std::string> current_address() const override { return m_session.shown_address(); }

    // The window of a webview, for the signals that name only the webview (downloads); nullptr
    // once the window is gone.
    static gtk_window* of_view(WebKitWebView* view) noexcept;
    WebKitWebView* view() const noexcept { return m_view.get(); }
    const config::app_config& config() const noexcept;
    window_downloads& downloads() noexcept { return m_downloads; }
    // Whether the window shows a page the application trusts in it (see the definition).
    bool shows_granted_page() noexcept;
    // What the dialog rule answers a print or script dialog of the window's document.
    shell::dialog_answer dialog_rule_answer() noexcept;
    // The address of the document the window shows, as committed (window_session.hpp).
    const std::optional<std::string>& shown_address() const noexcept { return m_session.shown_address(); }
    // Whether the window shows the shell's notice.
    bool shows_notice() const noexcept { return m_session.shows_notice(); }

    // A timer of the session's fired (session_timers.hpp).
    void timer_fired(shell::session_timer timer) noexcept;
    // A reload key was pressed (window_shortcuts.hpp).
    void reload_key(shell::window_key key) noexcept;
    // The user acted in the window with another of its keys or buttons.
    void user_acted() noexcept { m_session.user_acted(); }

private:
    // Building the window, and the windows its pages open.
    // related: the webview that asked for this window, whose web process the new one shares and
    // which loads the new window's first page itself; nullptr for a window of the application's.
    tl::expected<GtkWidget*, shell::shell_error> build(std::unique_ptr<gtk_window> owned, GtkApplication* application,
                                                       WebKitWebView* related);
    static void on_ready_to_show(WebKitWebView*, gpointer window) noexcept;
    static void on_realize(GtkWidget* window, gpointer self) noexcept;
    shell::new_window_decision ask_new_window(WebKitNavigationAction* action) noexcept;
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self) noexcept;

    // The window's life: what WebKit reports, told to the session, and what the session answers.
    shell::navigation_decision decide_navigation(WebKitNavigationAction* action) noexcept;
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self) noexcept;
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) noexcept;
    std::optional<shell::load_outcome> failure_outcome(WebKitLoadEvent event, const char* failing_uri,
                                                       const GError* error) const noexcept;
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, const char* failing_uri, GError* error,
                                   gpointer self) noexcept;
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                          gpointer self) noexcept;
    static void on_network_changed(GNetworkMonitor*, gboolean available, gpointer self) noexcept;
    // What the session answers, done: the one place where its actions become WebKit's calls.
    void apply(const shell::session_actions& actions) noexcept;
    void apply(const shell::session_action& action);
    void show_notice(const std::string& filed_under);
    void return_to(const std::string& address);
    // The window's documents are gone, and so are their page calls and the save question.
    void documents_gone() noexcept;

    // What the page asks of the window: print, script dialogs, page calls, and (on the test
    // network) certificates.
    static gboolean on_print(WebKitWebView* view, WebKitPrintOperation*, gpointer self) noexcept;
    static gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer self) noexcept;
    static gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer self) noexcept;
    static gboolean on_tls_error(WebKitWebView* view, const char* failing_uri, GTlsCertificate* certificate,
                                 GTlsCertificateFlags, gpointer self) noexcept;

    // Closing the window.
    static gboolean on_close_request(GtkWindow* window, gpointer) noexcept;
    static void cancel_dialogs_of(GtkWindow* window) noexcept;
    static bool is_last_shell_window(GtkWindow* window) noexcept;
    static void end_web_process_with_last_window(GtkWindow* window) noexcept;
    static void on_toplevels_changed(GListModel* toplevels, guint position, guint removed, guint added,
                                     gpointer window) noexcept;

    gtk_application& m_app;
    shell::window_settings m_settings;
    shell::window_session m_session;
    gobj<WebKitWebView> m_view;  // also a child of the window; this reference keeps it for the handlers
    std::unique_ptr<testnet::control_hook> m_control;
    gulong m_dialog_watch = 0;  // on the application's list of toplevel windows
    page_calls m_calls;
    gulong m_network_watch = 0;  // on the system's network monitor
    // WebKit ends a load that failed twice: load-failed, then load-changed's FINISHED right after
    // it. Set from the first until the second, which is then no news.
    bool m_load_failed = false;
    session_timers m_timers{*this};
    window_downloads m_downloads{*this};
    window_shortcuts m_shortcuts{*this};
};

}  // namespace varn::gtk
