#include "gtk_window.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dialog_rule.hpp"
#include "download_rule.hpp"
#include "gtk_application.hpp"
#include "navigation_rule.hpp"
#include "notice.hpp"
#include "x11_icon.hpp"

namespace varn::gtk {
namespace {

// The window of a GtkWindow, for the handlers that get only the window (closing).
constexpr const char* k_gtk_window_key = "varn-window-state";
// The window of a webview, for the signals that only name the webview (downloads).
constexpr const char* k_view_state_key = "varn-view-state";

// WebKit's user agent setting accepts only a list of product tokens ("name/version"); the shell's
// user agent can hold a second '/', so the setting gets the part up to it and the web process
// extension puts the whole text on requests and on navigator.
std::string settings_user_agent(const std::string& user_agent) {
    const auto first = user_agent.find('/');
    if (first == std::string::npos) return user_agent;
    const auto second = user_agent.find('/', first + 1);
    return second == std::string::npos ? user_agent : user_agent.substr(0, second);
}

// The navigation a policy decision about a navigation or a new window is about.
WebKitNavigationAction* action_of(WebKitPolicyDecision* decision) noexcept {
    return webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
}

void answer_policy(WebKitPolicyDecision* decision, bool use) noexcept {
    if (use)
        webkit_policy_decision_use(decision);
    else
        webkit_policy_decision_ignore(decision);
}

}  // namespace

gtk_window::gtk_window(gtk_application& app, shell::window_settings settings)
    : m_app(app),
      m_settings(std::move(settings)),
      m_session(m_settings.address.href(), m_settings.on_navigation),
      m_calls(app, *this) {}

gtk_window::~gtk_window() {
    if (m_view) {
        g_signal_handlers_disconnect_by_data(m_view.get(), this);
        g_object_set_data(G_OBJECT(m_view.get()), k_view_state_key, nullptr);
    }
    if (m_dialog_watch) g_signal_handler_disconnect(gtk_window_get_toplevels(), m_dialog_watch);
    if (m_network_watch) g_signal_handler_disconnect(g_network_monitor_get_default(), m_network_watch);
}

gtk_window* gtk_window::of_view(WebKitWebView* view) noexcept {
    return static_cast<gtk_window*>(g_object_get_data(G_OBJECT(view), k_view_state_key));
}

const config::app_config& gtk_window::config() const noexcept { return m_app.config(); }

tl::expected<void, shell::shell_error> gtk_window::open(std::unique_ptr<gtk_window> owned,
                                                        GtkApplication* application) {
    gtk_window* state = owned.get();
    return state->build(std::move(owned), application, nullptr).map([](GtkWidget*) {});
}

tl::expected<GtkWidget*, shell::shell_error> gtk_window::build(std::unique_ptr<gtk_window> owned,
                                                               GtkApplication* application, WebKitWebView* related) {
    WebKitWebContext* context = m_app.context_for(m_settings.user_agent.value_or(""));
    if (!context) return tl::unexpected(shell::shell_error::webview);

    gobj<WebKitSettings> settings(webkit_settings_new());
    if (m_settings.user_agent)
        webkit_settings_set_user_agent(settings.get(), settings_user_agent(*m_settings.user_agent).c_str());
    // The inspector (its keys, its context-menu entry, its console) as the configuration says:
    // in development-channel builds only. Set either way, so that WebKit's default never decides.
    webkit_settings_set_enable_developer_extras(settings.get(), m_app.config().developer_tools() ? TRUE : FALSE);
    gobj<WebKitUserContentManager> content(webkit_user_content_manager_new());
    for (const auto& script : m_settings.initialization_scripts) {
        WebKitUserScript* user_script = webkit_user_script_new(
            script.source.c_str(),
            script.main_frame_only ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content.get(), user_script);
        webkit_user_script_unref(user_script);
    }

    // A related view takes its web context and network session from the view it is related to.
    auto* view_widget = static_cast<GtkWidget*>(
        related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings", settings.get(),
                               "user-content-manager", content.get(), nullptr)
                : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "network-session", m_app.session(),
                               "settings", settings.get(), "user-content-manager", content.get(), nullptr));
    if (!view_widget) return tl::unexpected(shell::shell_error::webview);
    m_view.reset(WEBKIT_WEB_VIEW(g_object_ref_sink(view_widget)));
    g_object_set_data(G_OBJECT(m_view.get()), k_view_state_key, this);

    GtkWidget* window = gtk_application_window_new(application);
    if (!window) return tl::unexpected(shell::shell_error::window);
    if (m_settings.title) gtk_window_set_title(GTK_WINDOW(window), m_settings.title->c_str());
    if (m_settings.inner_size)
        gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(m_settings.inner_size->width),
                                    static_cast<int>(m_settings.inner_size->height));
    // The minimum inner size is the content's minimum; the window's hints follow from it.
    if (m_settings.min_inner_size)
        gtk_widget_set_size_request(view_widget, static_cast<int>(m_settings.min_inner_size->width),
                                    static_cast<int>(m_settings.min_inner_size->height));
    gtk_window_set_resizable(GTK_WINDOW(window), m_settings.resizable);
    if (m_settings.transparent) {
        // Both the window's background and the webview's: where the page draws nothing, whatever
        // lies behind the window shows (with a compositor). GTK on Linux has no backdrop effect
        // to request, so the requested effects are left unapplied.
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(m_view.get(), &clear);
        gtk_widget_add_css_class(window, "varn-transparent");
        gobj<GtkCssProvider> css(gtk_css_provider_new());
        gtk_css_provider_load_from_data(css.get(), "window.varn-transparent { background: transparent; }", -1);
        gtk_style_context_add_provider_for_display(gtk_widget_get_display(window), GTK_STYLE_PROVIDER(css.get()),
                                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    gtk_window_set_child(GTK_WINDOW(window), view_widget);

    g_signal_connect(m_view.get(), "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(m_view.get(), "create", G_CALLBACK(on_create), this);
    g_signal_connect(m_view.get(), "user-message-received", G_CALLBACK(on_user_message), this);
    g_signal_connect(m_view.get(), "load-failed-with-tls-errors", G_CALLBACK(on_tls_error), this);
    g_signal_connect(m_view.get(), "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    g_signal_connect(m_view.get(), "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(m_view.get(), "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(m_view.get(), "print", G_CALLBACK(on_print), this);
    g_signal_connect(m_view.get(), "script-dialog", G_CALLBACK(on_script_dialog), this);
    m_control = testnet::open_control_hook(m_view.get());

    g_signal_connect_after(window, "realize", G_CALLBACK(on_realize), this);
    g_signal_connect(window, "close-request", G_CALLBACK(on_close_request), nullptr);
    // GTK's own inspector (Ctrl+Shift+I or Ctrl+Shift+D where the desktop's settings allow it) is
    // a developer tool too: without developer tools the window does not open it, and the page gets
    // those keys as any other.
    if (!m_app.config().developer_tools())
        g_signal_connect(window, "enable-debugging", G_CALLBACK(+[](GtkWindow* self, gboolean, gpointer) noexcept {
                             g_signal_stop_emission_by_name(self, "enable-debugging");
                             return FALSE;
                         }),
                         nullptr);
    m_dialog_watch =
        g_signal_connect(gtk_window_get_toplevels(), "items-changed", G_CALLBACK(on_toplevels_changed), window);
    m_network_watch =
        g_signal_connect(g_network_monitor_get_default(), "network-changed", G_CALLBACK(on_network_changed), this);
    m_shortcuts.add_to(window);
    g_object_set_data_full(G_OBJECT(window), k_gtk_window_key, owned.release(),
                           [](gpointer p) { delete static_cast<gtk_window*>(p); });

    if (m_settings.maximized) gtk_window_maximize(GTK_WINDOW(window));
    if (related) {
        // The webview shows the window when its page is ready.
        g_signal_connect(m_view.get(), "ready-to-show", G_CALLBACK(on_ready_to_show), window);
        return view_widget;
    }
    const std::string address = m_settings.address.href();
    webkit_web_view_load_uri(m_view.get(), address.c_str());
    gtk_window_present(GTK_WINDOW(window));
    return view_widget;
}

void gtk_window::on_ready_to_show(WebKitWebView*, gpointer window) noexcept { gtk_window_present(GTK_WINDOW(window)); }

void gtk_window::on_realize(GtkWidget* window, gpointer self) noexcept {
    set_window_icon(window, static_cast<gtk_window*>(self)->m_app.config().window_icon());
}

// The new-window callback decides; without one, no window is opened.
shell::new_window_decision gtk_window::ask_new_window(WebKitNavigationAction* action) noexcept {
    try {
        WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        return shell::decide_new_window(uri ? uri : "", m_settings.on_new_window);
    } catch (...) {
        return shell::new_window_decision::deny;
    }
}

// A page asked for a new window. Denied, none is created; allowed (by the webview or for the
// application to create, which are the same here), the shell opens a window of its own around a
// webview related to the asking one, with the asking window's settings and callbacks but a label
// of its own, so that no grant of the asking window reaches it.
GtkWidget* gtk_window::on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer self) noexcept {
    auto* state = static_cast<gtk_window*>(self);
    try {
        if (state->ask_new_window(action) == shell::new_window_decision::deny) return nullptr;
        shell::window_settings settings = state->m_settings;
        settings.label += "-opened";
        settings.maximized = false;
        auto opened = std::make_unique<gtk_window>(state->m_app, std::move(settings));
        gtk_window* raw = opened.get();
        auto widget = raw->build(std::move(opened), state->m_app.native(), view);
        return widget ? *widget : nullptr;
    } catch (...) {
        return nullptr;
    }
}

// The test network's control port may load an address once past the rule; every other
// navigation is the session's to decide. WebKit does not say which frame started a navigation,
// so a frame of another site cannot be refused for moving the window as Chromium refuses it; the
// session bounds what the user did not start instead (backend_traits.hpp). A redirect continues
// a navigation that was already let through.
shell::navigation_decision gtk_window::decide_navigation(WebKitNavigationAction* action) noexcept {
    try {
        WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        if (!uri) return shell::navigation_decision::cancel;
        if (m_control && m_control->take_allowance(uri)) return shell::navigation_decision::allow;
        return m_session.decide({.address = uri,
                                 .user_gesture = webkit_navigation_action_is_user_gesture(action) != FALSE,
                                 .redirect = webkit_navigation_action_is_redirect(action) != FALSE});
    } catch (...) {
        return shell::navigation_decision::cancel;
    }
}

gboolean gtk_window::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer self) noexcept {
    auto* state = static_cast<gtk_window*>(self);
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
            answer_policy(decision, state->decide_navigation(action_of(decision)) == shell::navigation_decision::allow);
            return TRUE;
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            // Nothing is ever handed to another program: the new window, if the callback wants
            // one, is the shell's own (see on_create).
            answer_policy(decision, state->ask_new_window(action_of(decision)) != shell::new_window_decision::deny);
            return TRUE;
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
            state->m_downloads.decide_response(WEBKIT_RESPONSE_POLICY_DECISION(decision));
            return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// WebKit runs one main-frame load at a time, and its signals are that load's: the session follows
// it without ids. The notice is a load like any other (load_alternate_html's), and the first one
// to start after the window asked for it. The document shown is the one the main frame committed
// last, never the webview's address, which names a navigation's target as soon as it starts
// while the page before is still shown and still runs its scripts, frames, dialogs and downloads.
// A commit without an address is no page of any address. (A navigation within the document, to a
// fragment or through the history API, commits nothing; it keeps the origin, which is all that
// the decisions look at.)
void gtk_window::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) noexcept {
    auto* state = static_cast<gtk_window*>(self);
    shell::window_session& session = state->m_session;
    try {
        const char* uri = webkit_web_view_get_uri(view);
        switch (event) {
            case WEBKIT_LOAD_STARTED:
                state->m_load_failed = false;
                // Over the bound on loads no user started (backend_traits.hpp): stopped at once.
                if (session.started(std::nullopt, uri ? uri : "", session.notice_requested()) ==
                    shell::navigation_decision::cancel)
                    webkit_web_view_stop_loading(view);
                break;
            case WEBKIT_LOAD_REDIRECTED:
                if (uri) session.moved_to(std::nullopt, uri);
                break;
            case WEBKIT_LOAD_COMMITTED:
                state->apply(session.committed(std::nullopt, uri ? uri : "", uri == nullptr));
                state->m_downloads.end_save_question_unless_from(session.shown_address());
                break;
            case WEBKIT_LOAD_FINISHED:
                if (!std::exchange(state->m_load_failed, false))
                    state->apply(session.completed(std::nullopt, shell::load_outcome::loaded));
                break;
        }
    } catch (...) {}
}

namespace {

// The domain of the errors WebKit gives a load it refuses itself (a redirect it will not follow).
GQuark webkit_internal_error() noexcept { return g_quark_from_static_string("WebKitInternal"); }

}  // namespace

// The webview's own error page is never shown (the handler always answers TRUE): what a failed
// load means for the window is the session's, told here in WebKit's terms. nullopt: nothing to
// tell.
std::optional<shell::load_outcome> gtk_window::failure_outcome(WebKitLoadEvent event, const char* failing_uri,
                                                               const GError* error) const noexcept {
    using outcome = shell::load_outcome;
    const bool allowed = failing_uri && m_session.allows(failing_uri);
    // A server redirect to data: or about: is refused by the webview itself, without asking the
    // navigation rule, and only after it has committed an empty document in place of the page,
    // under the redirecting address. The session sends the window back to the page it showed,
    // but only a few times in a short while, since two addresses that redirect so would send it
    // back and forth for ever.
    if (event == WEBKIT_LOAD_COMMITTED && !allowed) return outcome::refused_after_leaving;
    // WebKit cancels a load only for the load that replaces it (a new navigation, a reload, the
    // notice itself): that one tells how it went.
    if (error && error->domain == WEBKIT_NETWORK_ERROR && error->code == WEBKIT_NETWORK_ERROR_CANCELLED)
        return std::nullopt;
    // A policy decision interrupted the load: its response became a download (or the download
    // rule dropped it), or a decision ignored the navigation on its way. The page before stays.
    if (error && error->domain == WEBKIT_POLICY_ERROR &&
        error->code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)
        return outcome::download;
    // Refusals are the policy's and the webview's own: the navigation rule cancelled a redirect,
    // a redirect the webview will not follow (to ftp:, say) fails in its internal domain under
    // the redirecting address, and a javascript: address in no domain at all.
    if (!error || error->domain == 0 || error->domain == WEBKIT_POLICY_ERROR ||
        error->domain == webkit_internal_error())
        return outcome::cancelled;
    // A certificate the webview refuses (load-failed-with-tls-errors left unhandled).
    if (error->domain == G_TLS_ERROR) return outcome::tls_failure;
    // An allowed address that failed for any other reason could not be reached: no connection
    // (the network's own errors come in their own domains: I/O, resolver), a connection reset.
    return allowed ? outcome::network_failure : outcome::cancelled;
}

// WebKit names a load the page started (a link, a script setting location) only once STARTED
// has been handled: during that signal the webview's address still names the document shown.
// load-failed names the failing load's own address, under which the session files the notice
// (and by which it knows a load the user started), so the session is told it before the end.
// (The window's own loads, the notice's among them, are named at once.)
gboolean gtk_window::on_load_failed(WebKitWebView*, WebKitLoadEvent event, const char* failing_uri, GError* error,
                                    gpointer self) noexcept {
    auto* state = static_cast<gtk_window*>(self);
    state->m_load_failed = true;
    try {
        const auto outcome = state->failure_outcome(event, failing_uri, error);
        if (!outcome) return TRUE;
        if (failing_uri) state->m_session.moved_to(std::nullopt, failing_uri);
        state->apply(state->m_session.completed(std::nullopt, *outcome));
    } catch (...) {}
    return TRUE;
}

// The webview's web process ended (it crashed, was killed or ran out of memory) and took the
// window's documents with it, and so the calls they made and the save question. The session
// brings the page back, with the page script and the bridge as on any load. A main-frame load
// still on its way ends with the process, without a load-failed of its own.
void gtk_window::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                           gpointer self) noexcept {
    auto* state = static_cast<gtk_window*>(self);
    state->documents_gone();
    // Ended on purpose by the shell itself, with the last window: nothing to bring back.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    try {
        state->apply(state->m_session.page_process_ended(reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT));
    } catch (...) {}
}

// The network is back: a window that waits to try its address again tries it now.
void gtk_window::on_network_changed(GNetworkMonitor*, gboolean available, gpointer self) noexcept {
    if (!available) return;
    auto* state = static_cast<gtk_window*>(self);
    try {
        state->apply(state->m_session.network_back());
    } catch (...) {}
}

// A reload key is the session's: on a page it reloads the page, on the notice or while the window
// waits to load its page again it loads that at once; either once the key's event has returned.
void gtk_window::reload_key(shell::window_key key) noexcept {
    try {
        apply(m_session.key(key, false).actions);
    } catch (...) {}
}

void gtk_window::timer_fired(shell::session_timer timer) noexcept {
    try {
        apply(m_session.timer_fired(timer));
    } catch (...) {}
}

void gtk_window::apply(const shell::session_actions& actions) noexcept {
    for (const auto& action : actions) {
        try {
            apply(action);
        } catch (...) {}
    }
}

void gtk_window::apply(const shell::session_action& action) {
    using kind = shell::session_action::kind;
    WebKitWebView* view = m_view.get();
    switch (action.what) {
        case kind::show_notice: show_notice(action.address); break;
        case kind::load: webkit_web_view_load_uri(view, action.address.c_str()); break;
        case kind::return_to: return_to(action.address); break;
        case kind::reload:
            if (action.bypass_cache)
                webkit_web_view_reload_bypass_cache(view);
            else
                webkit_web_view_reload(view);
            break;
        case kind::start_timer: m_timers.start(action.timer, action.delay); break;
        case kind::stop_timer: m_timers.stop(action.timer); break;
        case kind::documents_gone: documents_gone(); break;
        // An engine that ends as a whole is WebView2's; WebKit's web processes end one by one and
        // the same webview starts the next, so the session never asks a GTK window to rebuild.
        case kind::rebuild: break;
    }
}

// The notice is the error content of the load that failed: the webview shows it in that load's
// place, filed under the address the session names, as a document of about:blank. Such a
// document gets no bridge from the web process extension (see is_page_document there), and the
// session never takes it for a page of the address it is filed under. It carries the local
// origin's page as that origin serves it, fresh nonces and policy written into the document,
// since it has no response headers of its own. Where that page cannot be made, an empty document
// stands in: the session waits for the notice's load, which must come. WebKit asks no navigation
// policy about it, so neither the rule nor the bound on unprompted navigations holds it back.
void gtk_window::show_notice(const std::string& filed_under) {
    const auto document = shell::notice_document(m_app.config());
    webkit_web_view_load_alternate_html(m_view.get(), document ? document->c_str() : "", filed_under.c_str(), nullptr);
}

// Back to the page shown before: as it was when the webview kept it in its back-forward cache,
// else loaded again.
void gtk_window::return_to(const std::string& address) {
    WebKitWebView* view = m_view.get();
    WebKitBackForwardListItem* back =
        webkit_back_forward_list_get_back_item(webkit_web_view_get_back_forward_list(view));
    const char* back_uri = back ? webkit_back_forward_list_item_get_uri(back) : nullptr;
    if (back_uri && address == back_uri)
        webkit_web_view_go_back(view);
    else
        webkit_web_view_load_uri(view, address.c_str());
}

void gtk_window::documents_gone() noexcept {
    m_calls.every_document_gone();
    m_downloads.end_save_question();
}

// Whether the window shows a page the application trusts in it. Only such a page's own document
// may print or show a script dialog: the web process extension makes both inert in every frame,
// so any request that reaches these handlers comes from the document the window shows.
bool gtk_window::shows_granted_page() noexcept {
    try {
        return shell::shows_trusted_page(m_settings.label, shown_address(), m_app.config().grants());
    } catch (...) {
        return false;
    }
}

// The dialog rule's answer for the document the window shows: the web process extension makes
// print and dialogs inert in every frame, so only the top-level document's reach the handlers.
shell::dialog_answer gtk_window::dialog_rule_answer() noexcept {
    return shell::answer_dialog(shows_granted_page() ? shell::dialog_source::trusted_top_level
                                                     : shell::dialog_source::other_top_level);
}

// Another page asking to print gets nothing: no dialog, and its call returns at once.
gboolean gtk_window::on_print(WebKitWebView*, WebKitPrintOperation*, gpointer self) noexcept {
    return static_cast<gtk_window*>(self)->dialog_rule_answer() == shell::dialog_answer::show ? FALSE : TRUE;
}

// Another page's dialog is answered without being shown, as if dismissed: an alert returns, a
// confirmation is declined, a prompt gives null, and leaving the page is not held up.
gboolean gtk_window::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) noexcept {
    if (static_cast<gtk_window*>(self)->dialog_rule_answer() == shell::dialog_answer::show) return FALSE;
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
        case WEBKIT_SCRIPT_DIALOG_CONFIRM: webkit_script_dialog_confirm_set_confirmed(dialog, FALSE); break;
        case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
            webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
            break;
        case WEBKIT_SCRIPT_DIALOG_ALERT:
        case WEBKIT_SCRIPT_DIALOG_PROMPT: break;
    }
    return TRUE;
}

gboolean gtk_window::on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer self) noexcept {
    return static_cast<gtk_window*>(self)->m_calls.take(message) ? TRUE : FALSE;
}

gboolean gtk_window::on_tls_error(WebKitWebView* view, const char* failing_uri, GTlsCertificate* certificate,
                                  GTlsCertificateFlags, gpointer self) noexcept {
    auto* state = static_cast<gtk_window*>(self);
    if (!testnet::trust_test_certificate(view, state->m_app.session(), failing_uri, certificate)) return FALSE;
    // The test network loads the address again, and that load tells how it went: the FINISHED
    // that WebKit gives this one all the same is no news.
    state->m_load_failed = true;
    return TRUE;
}

// The webview runs its print dialog in a loop of its own, inside the page's print call, for as
// long as the dialog is open. Closing the window must still end the application: the dialogs that
// belong to the window are cancelled first, which ends that loop, and the window then closes as
// usual.
gboolean gtk_window::on_close_request(GtkWindow* window, gpointer) noexcept {
    // No page call runs any more: the window closes after the one that ran when the request came,
    // whatever else waits.
    if (auto* state = static_cast<gtk_window*>(g_object_get_data(G_OBJECT(window), k_gtk_window_key))) {
        state->m_calls.close();
        // Nothing of the session's runs any more either: no try, no reload, no key.
        try {
            state->apply(state->m_session.close_requested());
        } catch (...) {}
        // The save dialog goes first, with whatever question of its own it has open (whether to
        // replace a file), and its download with it.
        state->m_downloads.end_save_question();
    }
    cancel_dialogs_of(window);
    end_web_process_with_last_window(window);
    // With the last of the shell's windows the application ends, whatever window of the toolkit's
    // is still about: a question a dialog asks of its own (whether to replace a file, under the
    // save dialog) belongs to the application too, and would keep it running until answered.
    if (is_last_shell_window(window))
        g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer application) noexcept {
                             g_application_quit(G_APPLICATION(application));
                         }),
                         gtk_window_get_application(window));
    return FALSE;
}

namespace {

// Answered as cancelled, a dialog ends the webview's loop, and the webview destroys it.
void cancel_dialog(GtkWindow* dialog) noexcept {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (GTK_IS_DIALOG(dialog))
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    else
        gtk_window_close(dialog);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

}  // namespace

// Every toplevel that belongs to the window is cancelled. They are collected first, since
// cancelling one changes the list; without memory for the collection they are cancelled from the
// list's end instead, so that one that goes takes no unvisited one's place.
void gtk_window::cancel_dialogs_of(GtkWindow* window) noexcept {
    GListModel* toplevels = gtk_window_get_toplevels();
    const auto belongs = [window](GtkWindow* toplevel) {
        return toplevel && gtk_window_get_transient_for(toplevel) == window;
    };
    try {
        std::vector<gobj<GtkWindow>> owned;
        for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
            gobj<GtkWindow> toplevel(GTK_WINDOW(g_list_model_get_item(toplevels, i)));
            if (belongs(toplevel.get())) owned.push_back(std::move(toplevel));
        }
        for (const auto& dialog : owned) cancel_dialog(dialog.get());
    } catch (...) {
        for (guint i = g_list_model_get_n_items(toplevels); i > 0; --i) {
            gobj<GtkWindow> toplevel(GTK_WINDOW(g_list_model_get_item(toplevels, i - 1)));
            if (belongs(toplevel.get())) cancel_dialog(toplevel.get());
        }
    }
}

// Whether no other window of the application's is one of the shell's (a window with its state).
bool gtk_window::is_last_shell_window(GtkWindow* window) noexcept {
    GtkApplication* application = gtk_window_get_application(window);
    if (!application) return false;
    for (GList* item = gtk_application_get_windows(application); item; item = item->next)
        if (item->data != window && g_object_get_data(G_OBJECT(item->data), k_gtk_window_key)) return false;
    return true;
}

// When the application's last window closes, the application ends, and its web process must end
// with it. Left to itself, the web process ends when it next looks at its connection to this
// process; a page that is busy (a script in a long loop) does not let it look, and it stays for
// ten more seconds, until WebKit's own watchdog gives up on it ("WebProcess didn't exit as
// expected"), holding the terminal or whoever waits for the program. It is ended now instead. The
// page's unload handlers do not run then, as they do not when a browser is closed; the page's
// cookies and web storage live in the network process, which ends in order. A window that is not
// the last one leaves the process alone: a window the page opened shares its opener's process.
void gtk_window::end_web_process_with_last_window(GtkWindow* window) noexcept {
    if (!is_last_shell_window(window)) return;
    auto* state = static_cast<gtk_window*>(g_object_get_data(G_OBJECT(window), k_gtk_window_key));
    if (state && state->m_view) webkit_web_view_terminate_web_process(state->m_view.get());
}

// The webview destroys the dialogs it opens for the window (its print dialog) when it is done with
// them; one that closed itself on Escape would be destroyed twice. Such a dialog hides when asked
// to close, which still answers it.
void gtk_window::on_toplevels_changed(GListModel* toplevels, guint position, guint, guint added,
                                      gpointer window) noexcept {
    for (guint i = position; i < position + added; ++i) {
        gobj<GtkWindow> toplevel(GTK_WINDOW(g_list_model_get_item(toplevels, i)));
        if (toplevel && GTK_IS_DIALOG(toplevel.get()) && gtk_window_get_transient_for(toplevel.get()) == window)
            gtk_window_set_hide_on_close(toplevel.get(), TRUE);
    }
}

}  // namespace varn::gtk
