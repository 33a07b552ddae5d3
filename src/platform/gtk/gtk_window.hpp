// One shell window: a GtkWindow with one webview, its page calls, its navigation rule, its
// recovery from an ended web process, the shell's notice and its keys. The window owns this
// object (freed when the GtkWindow is destroyed); the object owns the webview's reference, its
// signal connections and timers, and its downloads (window_downloads.hpp).
#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "call_queue.hpp"
#include "dialog_rule.hpp"
#include "gobject_ptr.hpp"
#include "navigation_bound.hpp"
#include "page_retry.hpp"
#include "recovery_backoff.hpp"
#include "shell.hpp"
#include "test_network.hpp"
#include "window_downloads.hpp"
#include "window_keys.hpp"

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
    std::optional<std::string> current_address() const override { return shown_address(); }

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
    // The address of the document the window shows (see the definition).
    std::optional<std::string> shown_address() const;
    // Whether the window shows the shell's notice.
    bool shows_notice() const noexcept { return m_shows_notice; }

private:
    // related: the webview that asked for this window, whose web process the new one shares and
    // which loads the new window's first page itself; nullptr for a window of the application's.
    tl::expected<GtkWidget*, shell::shell_error> build(std::unique_ptr<gtk_window> owned, GtkApplication* application,
                                                       WebKitWebView* related);
    shell::new_window_decision ask_new_window(WebKitNavigationAction* action) noexcept;
    static void on_ready_to_show(WebKitWebView*, gpointer window) noexcept;

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self) noexcept;
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self) noexcept;
    static gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer self) noexcept;
    static gboolean on_tls_error(WebKitWebView* view, const char* failing_uri, GTlsCertificate* certificate,
                                 GTlsCertificateFlags, gpointer self) noexcept;
    static void on_realize(GtkWidget* window, gpointer self) noexcept;
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) noexcept;
    static gboolean on_print(WebKitWebView* view, WebKitPrintOperation*, gpointer self) noexcept;
    static gboolean on_close_request(GtkWindow* window, gpointer) noexcept;
    static void cancel_dialogs_of(GtkWindow* window) noexcept;
    static void end_web_process_with_last_window(GtkWindow* window) noexcept;
    static bool is_last_shell_window(GtkWindow* window) noexcept;
    static void on_toplevels_changed(GListModel* toplevels, guint position, guint removed, guint added,
                                     gpointer window) noexcept;
    static gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer self) noexcept;
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, const char* failing_uri, GError* error,
                                   gpointer self) noexcept;
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                          gpointer self) noexcept;
    static void on_document_lost(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) noexcept;
    static gboolean on_recover(gpointer self) noexcept;
    static gboolean on_retry(gpointer self) noexcept;
    static void on_network_changed(GNetworkMonitor*, gboolean available, gpointer self) noexcept;
    static gboolean on_shortcut(GtkWidget* window, GVariant*, gpointer key) noexcept;
    static void on_mouse_button(GtkGestureClick* gesture, int, double, double, gpointer self) noexcept;
    static gboolean on_scroll(GtkEventControllerScroll* scroll, double, double dy, gpointer self) noexcept;
    void add_shortcuts(GtkWidget* window);
    bool act(window_action action) noexcept;
    void zoom(double level) noexcept;

    bool allows_navigation(const char* uri) noexcept;
    bool is_allowed_address(const std::string& uri) const noexcept;
    bool shows_allowed_document() const noexcept;
    void return_to_previous(WebKitWebView* view) noexcept;
    void show_notice(const char* failing_uri) noexcept;
    void schedule_retry() noexcept;
    void retry_now() noexcept;

public:
    // What the window's keyboard shortcuts do.
    void reload(bool bypass_cache = false) noexcept;

private:
    void take_invoke(WebKitUserMessage* message);
    void take_gone(WebKitUserMessage* message) noexcept;
    shell::command_result answer_invoke(WebKitUserMessage* message);
    void schedule_turn() noexcept;
    static gboolean on_turn(gpointer self) noexcept;

    gtk_application& m_app;
    shell::window_settings m_settings;
    gobj<WebKitWebView> m_view;  // also a child of the window; this reference keeps it for the handlers
    std::unique_ptr<testnet::control_hook> m_control;
    // Recovery from an ended web process: the pending reload's timer and the address to load (the
    // delay comes from m_recovery_backoff).
    guint m_recovery = 0;
    std::string m_recovery_address;
    // The addresses of the document the main frame shows and of the one it showed before, as
    // committed; a redirect the webview refuses after committing returns to the earlier one.
    std::string m_shown_address;
    std::string m_previous_address;
    // Whether m_shown_address names a document the window shows now: not before the first commit,
    // and not once the web process that ran it has ended (until the next commit).
    bool m_shows_document = false;
    gulong m_dialog_watch = 0;                   // on the application's list of toplevel windows
    shell::recovery_backoff m_recovery_backoff;  // when the next reload after an ended process comes
    // The page calls waiting for their turn, and the idle source that gives the next one its turn
    // once the window's own events have been handled.
    shell::call_queue<gobj<WebKitUserMessage>> m_calls;
    guint m_turn = 0;
    // The shell's notice, shown when the window has no page of an allowed host to show: asked for
    // (until the webview commits it) and shown (until another document commits). While it shows,
    // m_retry is the timer of the next try of the window's own address.
    bool m_notice_pending = false;
    bool m_shows_notice = false;
    // A load failed since the last document other than the notice committed.
    bool m_failed_since_commit = false;
    guint m_retry = 0;
    shell::retry_delays m_retry_delays;
    shell::return_bound m_return_bound;  // how often refused redirects may send the window back
    gulong m_network_watch = 0;          // on the system's network monitor
    window_downloads m_downloads{*this};
    // How fast the window follows navigations the user did not start (navigation_bound.hpp).
    shell::navigation_bound m_navigations;
};

}  // namespace varn::gtk
