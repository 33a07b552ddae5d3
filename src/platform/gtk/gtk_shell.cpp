// The Linux backend of the webview window shell: GTK 4 windows, WebKitGTK 6.0 webviews.
//
// Ownership: the application object owns the GtkApplication and the network session (the
// webview profile); each window's state (webview, web context, callbacks, signal connections)
// belongs to its GtkWindow and is freed with it. Every GTK and WebKit callback is noexcept and
// answers the safe way when anything fails: the navigation is cancelled, the new window is not
// opened, the page command is refused.

#include <gtk/gtk.h>
#include <webkit/webkit.h>
#if defined(VARN_HAVE_X11) && defined(GDK_WINDOWING_X11)
#include <X11/Xatom.h>
#include <gdk/x11/gdkx.h>
#endif

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge_protocol.hpp"
#include "call_queue.hpp"
#include "gobject_ptr.hpp"
#include "local_origin.hpp"
#include "navigation_bound.hpp"
#include "notice.hpp"
#include "page_call.hpp"
#include "page_retry.hpp"
#include "permissions.hpp"
#include "recovery_backoff.hpp"
#include "save_question.hpp"
#include "shell.hpp"
#include "test_network.hpp"
#include "window_keys.hpp"

namespace varn::gtk {
namespace {

constexpr const char* k_window_state_key = "varn-window-state";
// The profile's cookie store, in the profile's data folder.
constexpr const char* k_cookie_file = "cookies.sqlite";
// The window state of a webview, for the signals that only name the webview (downloads).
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

// The folder of the web process extension, found beside the executable (never from the
// environment).
std::optional<std::string> extension_directory() {
    gchar_ptr executable(g_file_read_link("/proc/self/exe", nullptr));
    if (!executable) return std::nullopt;
    gchar_ptr folder(g_path_get_dirname(executable.get()));
    gchar_ptr joined(g_build_filename(folder.get(), bridge::k_extension_folder.data(), nullptr));
    gchar_ptr canonical(g_canonicalize_filename(joined.get(), nullptr));
    gchar_ptr library(g_build_filename(canonical.get(), bridge::k_extension_file.data(), nullptr));
    if (!g_file_test(library.get(), G_FILE_TEST_IS_REGULAR)) return std::nullopt;
    return std::string(canonical.get());
}

// How much memory one web process may take, in MiB: WebKit's own default bound (the machine's
// memory, at most 3 GiB), but never more than half the machine's memory.
constexpr unsigned k_web_process_memory_ceiling = 3072;
// How often a web process compares its memory with the bound, in seconds. WebKit's default of
// thirty seconds lets a page that allocates in a loop run far past the bound between two looks.
constexpr double k_web_process_memory_poll = 2.0;

// The memory bound of the web processes. WebKit's default never ends a web process for its
// size: a page that keeps allocating grows until the system's own out-of-memory handling picks a
// process to kill, after the whole machine has slowed down. With the bound, the web process ends
// itself when it reaches it, and the window loads its page again (on_web_process_terminated, with
// a growing delay when that keeps happening). Under the bound WebKit's own thresholds apply: it
// releases caches from a third of it on and everything it can from half of it on.
struct memory_settings_free {
    void operator()(WebKitMemoryPressureSettings* p) const noexcept { webkit_memory_pressure_settings_free(p); }
};
using memory_settings_ptr = std::unique_ptr<WebKitMemoryPressureSettings, memory_settings_free>;

memory_settings_ptr web_process_memory() noexcept {
    memory_settings_ptr owned(webkit_memory_pressure_settings_new());
    WebKitMemoryPressureSettings* settings = owned.get();
    if (!settings) return owned;
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    unsigned limit = k_web_process_memory_ceiling;
    if (pages > 0 && page_size > 0) {
        const auto half =
            static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(page_size) / 2 / (1024 * 1024);
        if (half < limit) limit = static_cast<unsigned>(half);
    }
    webkit_memory_pressure_settings_set_memory_limit(settings, limit);
    webkit_memory_pressure_settings_set_kill_threshold(settings, 1.0);
    webkit_memory_pressure_settings_set_poll_interval(settings, k_web_process_memory_poll);
    return owned;
}

// The least room the user's cache folder must have left for a start: the graphics driver's
// shader cache index (1.25 MiB) and some to spare.
constexpr unsigned long long k_least_cache_room = 4ull * 1024 * 1024;

// How the webview can keep its profile.
enum class profile_access : std::uint8_t { writable, read_only };

// Whether the webview can keep its profile in these folders, checked before anything uses them.
// Both must be folders: where another file stands in the place of one, the web process's sandbox
// cannot be set up (a file for the data folder: the program then dies of SIGTRAP) or no page ever
// loads (one for the cache folder), without a word to the user; a missing folder is made here.
//
// A data folder that cannot be written (a read-only file system, a folder of another user) is
// not a reason to refuse the start, but WebKit cannot run on it: it keeps no cookie, and the
// page's web storage loses what the page writes even while it runs, which breaks a sign-in that
// keeps its state there. Such a profile is read_only, and the webview then runs on a profile kept
// in memory for the run: everything works, and the user signs in again at the next start.
//
// The user's cache folder must have room left: the graphics driver keeps its shader cache there
// and writes its index through a shared mapping, so on a full file system the first write ends
// the process with SIGBUS when the window is first drawn. Neither the toolkit nor the driver can
// be told to go without that cache from here (only the environment can, which the program leaves
// alone), so such a start ends with a report instead.
tl::expected<profile_access, shell::shell_error> check_profile(const char* data, const char* cache) noexcept {
    for (const char* folder : {data, cache}) {
        if (g_mkdir_with_parents(folder, 0700) != 0 || !g_file_test(folder, G_FILE_TEST_IS_DIR))
            return tl::unexpected(shell::shell_error::profile_folder);
    }
    struct statvfs room {};
    if (statvfs(g_get_user_cache_dir(), &room) == 0 && (room.f_flag & ST_RDONLY) == 0 &&
        static_cast<unsigned long long>(room.f_bavail) * room.f_frsize < k_least_cache_room)
        return tl::unexpected(shell::shell_error::cache_full);
    return access(data, W_OK) == 0 ? profile_access::writable : profile_access::read_only;
}

class gtk_application;

// GTK 4 names window icons only through the icon theme; on X11 the configuration's 16 x 16 RGBA
// icon goes straight into the window's _NET_WM_ICON (width, height, then one ARGB value per
// pixel). Other display servers keep their default icon.
void set_window_icon(GtkWidget* window, const config::icon_image& icon) noexcept {
#if defined(VARN_HAVE_X11) && defined(GDK_WINDOWING_X11)
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    if (!surface || !GDK_IS_X11_SURFACE(surface) || icon.rgba.size() != std::size_t{icon.width} * icon.height * 4)
        return;
    try {
        std::vector<unsigned long> data{icon.width, icon.height};
        data.reserve(2 + std::size_t{icon.width} * icon.height);
        for (std::size_t i = 0; i + 3 < icon.rgba.size(); i += 4) {
            const unsigned long r = icon.rgba[i], g = icon.rgba[i + 1], b = icon.rgba[i + 2], a = icon.rgba[i + 3];
            data.push_back(a << 24 | r << 16 | g << 8 | b);
        }
        GdkDisplay* display = gdk_surface_get_display(surface);
        XChangeProperty(gdk_x11_display_get_xdisplay(display), gdk_x11_surface_get_xid(surface),
                        gdk_x11_get_xatom_by_name_for_display(display, "_NET_WM_ICON"), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(data.data()),
                        static_cast<int>(data.size()));
    } catch (...) {}
#else
    (void)window;
    (void)icon;
#endif
}

void finish_with_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* text) noexcept {
    const gerror_ptr error(g_error_new_literal(G_IO_ERROR, code, text));
    webkit_uri_scheme_request_finish_error(request, error.get());
}

// The local origin answers every path with its page, under the content security policy with
// nonces drawn for this response.
void serve_local(const config::app_config& configuration, WebKitURISchemeRequest* request) {
    // Only varn://localhost/ is the local origin; a request for another host of the scheme is not
    // served.
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const auto address = uri ? url::parse(uri) : std::nullopt;
    if (!address || !shell::is_local_origin(*address)) {
        finish_with_error(request, G_IO_ERROR_NOT_FOUND, "not the local origin");
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto response = config::serve_local_origin(configuration, path ? path : "/");
    if (!response) {
        finish_with_error(request, G_IO_ERROR_FAILED, "local origin failed");
        return;
    }
    gbytes_ptr body(g_bytes_new(response->body.data(), response->body.size()));
    gobj<GInputStream> stream(g_memory_input_stream_new_from_bytes(body.get()));
    gobj<WebKitURISchemeResponse> answer(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(response->body.size())));
    const std::string content_type =
        response->mime_type == "text/html" ? "text/html; charset=utf-8" : response->mime_type;
    webkit_uri_scheme_response_set_content_type(answer.get(), content_type.c_str());
    webkit_uri_scheme_response_set_status(answer.get(), 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", response->content_security_policy.c_str());
    webkit_uri_scheme_response_set_http_headers(answer.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, answer.get());
}

void on_local_request(WebKitURISchemeRequest* request, gpointer configuration) noexcept {
    try {
        serve_local(*static_cast<const config::app_config*>(configuration), request);
    } catch (...) {
        finish_with_error(request, G_IO_ERROR_FAILED, "local origin failed");
    }
}

// One window with its webview.
class window_state final : public shell::invoke_window {
public:
    window_state(gtk_application& app, shell::window_settings settings);
    ~window_state() override {
        if (m_turn) g_source_remove(m_turn);
        if (m_view) {
            g_signal_handlers_disconnect_by_data(m_view.get(), this);
            g_object_set_data(G_OBJECT(m_view.get()), k_view_state_key, nullptr);
        }
        if (m_dialog_watch) g_signal_handler_disconnect(gtk_window_get_toplevels(), m_dialog_watch);
        if (m_network_watch) g_signal_handler_disconnect(g_network_monitor_get_default(), m_network_watch);
        if (m_recovery) g_source_remove(m_recovery);
        if (m_retry) g_source_remove(m_retry);
    }
    window_state(const window_state&) = delete;
    window_state& operator=(const window_state&) = delete;

    // Builds the window and its webview and hands the state to the window, which frees it when it
    // is destroyed. On failure the state is freed here and no window remains.
    static tl::expected<void, shell::shell_error> open(std::unique_ptr<window_state> state,
                                                       GtkApplication* application);

    std::string_view label() const noexcept override { return m_settings.label; }

    // A download the webview has started, in any of the application's webviews.
    static void on_download_started(WebKitNetworkSession*, WebKitDownload* download, gpointer) noexcept;
    // What the command reads as the page's address is the document the window shows (see
    // shown_address), never the webview's address, which can name a page still on its way.
    std::optional<std::string> current_address() const override { return shown_address(); }

private:
    // related: the webview that asked for this window, whose web process the new one shares and
    // which loads the new window's first page itself; nullptr for a window of the application's.
    tl::expected<GtkWidget*, shell::shell_error> build(std::unique_ptr<window_state> owned, GtkApplication* application,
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
    static void end_web_process_with_last_window(GtkWindow* window) noexcept;
    static bool is_last_shell_window(GtkWindow* window) noexcept;
    static void on_toplevels_changed(GListModel* toplevels, guint position, guint removed, guint added,
                                     gpointer window) noexcept;
    static gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer self) noexcept;
    bool shows_granted_page() noexcept;
    void decide_response(WebKitResponsePolicyDecision* decision) noexcept;
    bool accepts_download(WebKitDownload* download) noexcept;
    void ask_destination(WebKitDownload* download, const char* suggested_name) noexcept;
    static gboolean on_decide_destination(WebKitDownload* download, const char* suggested_name, gpointer view) noexcept;
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, const char* failing_uri, GError* error,
                                   gpointer self) noexcept;
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                          gpointer self) noexcept;
    static void on_document_lost(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) noexcept;
    std::optional<std::string> shown_address() const;
    static gboolean on_recover(gpointer self) noexcept;
    static gboolean on_retry(gpointer self) noexcept;
    static void on_network_changed(GNetworkMonitor*, gboolean available, gpointer self) noexcept;
    static gboolean on_shortcut(GtkWidget* window, GVariant*, gpointer key) noexcept;
    static void on_mouse_button(GtkGestureClick* gesture, int, double, double, gpointer self) noexcept;
    static gboolean on_scroll(GtkEventControllerScroll* scroll, double, double dy, gpointer self) noexcept;
    void add_shortcuts(GtkWidget* window);
    bool act(window_action action) noexcept;
    void zoom(double level) noexcept;
    void end_save_question() noexcept;
    void end_save_question_unless_from(const std::string& shown) noexcept;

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
    // The one save dialog the window may have open, and the origin of the page it asks for: a
    // document of another origin (or the notice) in the window ends it, with its download.
    std::unique_ptr<save_question> m_save;
    std::string m_save_origin;
    // How fast the window follows navigations the user did not start (navigation_bound.hpp).
    shell::navigation_bound m_navigations;
};

class gtk_application final : public shell::application, public shell::app_handle {
public:
    gtk_application(shell::app_builder builder, config::app_config configuration, std::string key,
                    std::string extension_folder)
        : m_config(std::move(configuration)),
          m_handler(builder.handler()),
          m_setup(builder.setup_function()),
          m_time_bound(builder.time_bound()),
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

    tl::expected<void, shell::shell_error> create() {
        const std::string id(m_config.identifier());
        m_app.reset(gtk_application_new(g_application_id_is_valid(id.c_str()) ? id.c_str() : nullptr,
                                        G_APPLICATION_NON_UNIQUE));
        if (!m_app) return tl::unexpected(shell::shell_error::event_loop);
        g_signal_connect(m_app.get(), "activate", G_CALLBACK(on_activate), this);

        // The webview profile: cookies, storage and cache under folders named by the identifier.
        gchar_ptr data(g_build_filename(g_get_user_data_dir(), id.c_str(), nullptr));
        gchar_ptr cache(g_build_filename(g_get_user_cache_dir(), id.c_str(), nullptr));
        const auto profile = check_profile(data.get(), cache.get());
        if (!profile) return tl::unexpected(profile.error());
        if (*profile == profile_access::read_only) {
            m_session.reset(webkit_network_session_new_ephemeral());
            if (!m_session) return tl::unexpected(shell::shell_error::webview);
        } else {
            m_session.reset(webkit_network_session_new(data.get(), cache.get()));
            if (!m_session) return tl::unexpected(shell::shell_error::webview);
            // The session keeps cookies in memory unless told otherwise: they go into the profile
            // with the rest of it, in WebKit's SQLite store, so that a sign-in outlives the run. A
            // cookie without a lifetime is never written there and ends with the run.
            gchar_ptr cookies(g_build_filename(data.get(), k_cookie_file, nullptr));
            webkit_cookie_manager_set_persistent_storage(webkit_network_session_get_cookie_manager(m_session.get()),
                                                         cookies.get(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
        }
        testnet::configure_session(m_session.get());
        g_signal_connect(m_session.get(), "download-started", G_CALLBACK(window_state::on_download_started), nullptr);
        return {};
    }

    int run() override {
        // The program takes no command-line option: GApplication gets no arguments to parse.
        const int status = g_application_run(G_APPLICATION(m_app.get()), 0, nullptr);
        return m_exit_code != 0 ? m_exit_code : status;
    }

    const config::app_config& config() const noexcept override { return m_config; }

    tl::expected<void, shell::shell_error> build_window(shell::window_builder builder) override {
        auto state = std::make_unique<window_state>(*this, std::move(builder).take());
        return window_state::open(std::move(state), m_app.get());
    }

    WebKitNetworkSession* session() const noexcept { return m_session.get(); }
    GtkApplication* native() const noexcept { return m_app.get(); }

    // The web context of the application's webviews: their web processes, the extension with this
    // run's key and the user agent, and the local origin's scheme. Made by the first window and
    // shared by every later one; the extension's user agent is fixed then, so a window that asks
    // for another one gets none (nullptr).
    WebKitWebContext* context_for(const std::string& user_agent) {
        if (m_context) return m_context_user_agent == user_agent ? m_context.get() : nullptr;
        // The context copies the memory settings.
        const auto memory = web_process_memory();
        if (!memory) return nullptr;
        gobj<WebKitWebContext> context(WEBKIT_WEB_CONTEXT(
            g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory.get(), nullptr)));
        if (!context) return nullptr;
        webkit_web_context_set_web_process_extensions_directory(context.get(), m_extension_folder.c_str());
        webkit_web_context_set_web_process_extensions_initialization_user_data(
            context.get(), bridge::encode(bridge::extension_init{
                               m_key, user_agent,
                               bridge::call_limits{static_cast<std::uint32_t>(shell::k_max_command_name),
                                                   static_cast<std::uint32_t>(shell::k_max_args_json),
                                                   static_cast<std::uint32_t>(shell::k_max_calls_in_flight)}}));
        webkit_web_context_register_uri_scheme(context.get(), shell::k_local_scheme.data(), on_local_request,
                                               const_cast<config::app_config*>(&m_config), nullptr);
        webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context.get()),
                                                              shell::k_local_scheme.data());
        m_context = std::move(context);
        m_context_user_agent = user_agent;
        return m_context.get();
    }
    const std::string& key() const noexcept { return m_key; }
    const std::string& extension_folder() const noexcept { return m_extension_folder; }
    const shell::command_handler& handler() const noexcept { return m_handler; }
    std::optional<std::chrono::milliseconds> command_time_bound() const noexcept { return m_time_bound; }

private:
    static void on_activate(GtkApplication*, gpointer self) noexcept {
        static_cast<gtk_application*>(self)->setup_once();
    }

    void setup_once() noexcept {
        if (m_setup_done) return;
        m_setup_done = true;
        if (shell::run_setup_step(m_setup, *this)) return;
        m_exit_code = shell::k_fatal_exit_code;
        close_all_windows();
        g_application_quit(G_APPLICATION(m_app.get()));
    }

    void close_all_windows() noexcept {
        while (GList* windows = gtk_application_get_windows(m_app.get())) gtk_window_destroy(GTK_WINDOW(windows->data));
    }

    config::app_config m_config;
    shell::command_handler m_handler;
    shell::setup_step m_setup;
    std::optional<std::chrono::milliseconds> m_time_bound;
    std::string m_key;
    std::string m_extension_folder;
    gobj<GtkApplication> m_app;
    gobj<WebKitNetworkSession> m_session;
    gobj<WebKitWebContext> m_context;
    std::string m_context_user_agent;
    bool m_setup_done = false;
    int m_exit_code = 0;
};

window_state::window_state(gtk_application& app, shell::window_settings settings)
    : m_app(app), m_settings(std::move(settings)), m_calls(app.command_time_bound()) {}

tl::expected<void, shell::shell_error> window_state::open(std::unique_ptr<window_state> owned,
                                                          GtkApplication* application) {
    window_state* state = owned.get();
    return state->build(std::move(owned), application, nullptr).map([](GtkWidget*) {});
}

tl::expected<GtkWidget*, shell::shell_error> window_state::build(std::unique_ptr<window_state> owned,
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
    g_signal_connect(m_view.get(), "web-process-terminated", G_CALLBACK(on_document_lost), this);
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
    add_shortcuts(window);
    g_object_set_data_full(G_OBJECT(window), k_window_state_key, owned.release(),
                           [](gpointer p) { delete static_cast<window_state*>(p); });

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

void window_state::on_ready_to_show(WebKitWebView*, gpointer window) noexcept {
    gtk_window_present(GTK_WINDOW(window));
}

void window_state::on_realize(GtkWidget* window, gpointer self) noexcept {
    set_window_icon(window, static_cast<window_state*>(self)->m_app.config().window_icon());
}

// A navigation that the shell refused ends as a failed load, and so does a server redirect that
// the webview itself refuses (to ftp:, for one, before the navigation rule is even asked). The
// webview's own error page would then take the window, under the address that redirected. A
// refusal is silent instead: the page the window showed stays as it was. A failure to reach an
// address the rule allows gets the shell's notice in place of the page (see on_load_failed).
//
// The notice commits like any document, under the address that failed; it is recorded as no
// document at all, so that nothing ever returns to it or takes it for that address's page. A page
// of an allowed host that has loaded to its end ends a row of failed tries.
void window_state::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) noexcept {
    auto* state = static_cast<window_state*>(self);
    if (event == WEBKIT_LOAD_FINISHED) {
        if (!state->m_shows_notice && !state->m_failed_since_commit && state->shows_allowed_document())
            state->m_retry_delays.reset();
        return;
    }
    if (event != WEBKIT_LOAD_COMMITTED) return;
    const bool notice = std::exchange(state->m_notice_pending, false);
    state->m_shows_notice = notice;
    if (!notice) state->m_failed_since_commit = false;
    try {
        const char* uri = webkit_web_view_get_uri(view);
        state->m_previous_address = std::move(state->m_shown_address);
        state->m_shown_address = uri && !notice ? uri : "";
        state->m_shows_document = uri != nullptr && !notice;
    } catch (...) {
        state->m_previous_address.clear();
        state->m_shown_address.clear();
        state->m_shows_document = false;
    }
    state->end_save_question_unless_from(state->m_shown_address);
}

// The address of the document the window shows: the one its main frame committed last. The
// webview's own address runs ahead of it: it names a navigation's target as soon as the navigation
// starts (a history navigation's at once), while the page before it is still shown and still runs
// its scripts, frames, dialogs and downloads, for as long as the target takes to answer. Every
// decision about the window's document reads this address instead. None before the first commit
// and none while the web process of the document has ended: then the window shows no page at all.
// (A navigation within the document, to a fragment or through the history API, commits nothing;
// it keeps the origin, which is all that the decisions look at.)
std::optional<std::string> window_state::shown_address() const {
    if (!m_shows_document || m_shown_address.empty()) return std::nullopt;
    return m_shown_address;
}

// The web process ended and took the document with it: until the window commits another one, it
// shows none, whatever its recovery loads.
void window_state::on_document_lost(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) noexcept {
    auto* state = static_cast<window_state*>(self);
    state->m_shows_document = false;
    state->end_save_question();
}

// Whether the window shows a page the application trusts in it. Only such a page's own document
// may print or show a script dialog: the web process extension makes both inert in every frame,
// so any request that reaches these handlers comes from the document the window shows.
bool window_state::shows_granted_page() noexcept {
    if (m_shows_notice) return false;
    try {
        const auto shown = shown_address();
        return shown && shell::is_granted_page(m_settings.label, *shown, m_app.config().grants());
    } catch (...) {
        return false;
    }
}

// The webview runs its print dialog in a loop of its own, inside the page's print call, for as
// long as the dialog is open. Closing the window must still end the application: the dialogs that
// belong to the window are cancelled first, which ends that loop, and the window then closes as
// usual.
gboolean window_state::on_close_request(GtkWindow* window, gpointer) noexcept {
    // No page call runs any more: the window closes after the one that ran when the request came,
    // whatever else waits.
    if (auto* state = static_cast<window_state*>(g_object_get_data(G_OBJECT(window), k_window_state_key))) {
        auto let_go = state->m_calls.close();
        if (state->m_turn) g_source_remove(state->m_turn);
        state->m_turn = 0;
        // The save dialog goes first, with whatever question of its own it has open (whether to
        // replace a file), and its download with it.
        state->end_save_question();
    }
    GListModel* toplevels = gtk_window_get_toplevels();
    std::vector<GtkWindow*> owned;
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
        gobj<GtkWindow> toplevel(GTK_WINDOW(g_list_model_get_item(toplevels, i)));
        if (toplevel && gtk_window_get_transient_for(toplevel.get()) == window) owned.push_back(toplevel.get());
    }
    // Answered as cancelled, the dialog ends the webview's loop, and the webview destroys it.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    for (GtkWindow* dialog : owned) {
        if (GTK_IS_DIALOG(dialog))
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        else
            gtk_window_close(dialog);
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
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

// Whether no other window of the application's is one of the shell's (a window with its state).
bool window_state::is_last_shell_window(GtkWindow* window) noexcept {
    GtkApplication* application = gtk_window_get_application(window);
    if (!application) return false;
    for (GList* item = gtk_application_get_windows(application); item; item = item->next)
        if (item->data != window && g_object_get_data(G_OBJECT(item->data), k_window_state_key)) return false;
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
void window_state::end_web_process_with_last_window(GtkWindow* window) noexcept {
    if (!is_last_shell_window(window)) return;
    auto* state = static_cast<window_state*>(g_object_get_data(G_OBJECT(window), k_window_state_key));
    if (state && state->m_view) webkit_web_view_terminate_web_process(state->m_view.get());
}

// The webview destroys the dialogs it opens for the window (its print dialog) when it is done with
// them; one that closed itself on Escape would be destroyed twice. Such a dialog hides when asked
// to close, which still answers it.
void window_state::on_toplevels_changed(GListModel* toplevels, guint position, guint, guint added,
                                        gpointer window) noexcept {
    for (guint i = position; i < position + added; ++i) {
        gobj<GtkWindow> toplevel(GTK_WINDOW(g_list_model_get_item(toplevels, i)));
        if (toplevel && GTK_IS_DIALOG(toplevel.get()) && gtk_window_get_transient_for(toplevel.get()) == window)
            gtk_window_set_hide_on_close(toplevel.get(), TRUE);
    }
}

// Another page asking to print gets nothing: no dialog, and its call returns at once.
gboolean window_state::on_print(WebKitWebView*, WebKitPrintOperation*, gpointer self) noexcept {
    return static_cast<window_state*>(self)->shows_granted_page() ? FALSE : TRUE;
}

// Another page's dialog is answered without being shown, as if dismissed: an alert returns, a
// confirmation is declined, a prompt gives null, and leaving the page is not held up.
gboolean window_state::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) noexcept {
    if (static_cast<window_state*>(self)->shows_granted_page()) return FALSE;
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

// The webview's own error page is never shown: where a load of the window's document fails, the
// window either keeps the page it shows or, when it has none of an allowed host, shows the shell's
// notice and tries its own address again.
gboolean window_state::on_load_failed(WebKitWebView* view, WebKitLoadEvent event, const char* failing_uri,
                                      GError* error, gpointer self) noexcept {
    auto* state = static_cast<window_state*>(self);
    state->m_failed_since_commit = true;
    // A server redirect to data: or about: is refused by the webview itself, without asking the
    // navigation rule, and only after it has committed an empty document in place of the page,
    // under the redirecting address. The window goes back to the page it showed: as it was when
    // the webview kept it in its back-forward cache, else loaded again; but only a few times in a
    // short while, since two addresses that redirect so would send it back and forth for ever.
    if (event == WEBKIT_LOAD_COMMITTED && !state->allows_navigation(failing_uri)) {
        // The empty document is no page: nothing ever goes back to it.
        state->m_shown_address.clear();
        if (state->m_return_bound.may_return(shell::return_bound::clock::now()))
            state->return_to_previous(view);
        else
            state->show_notice(failing_uri);
        return TRUE;
    }
    // A load that another load replaced (a new navigation, a reload, the notice itself) is no
    // failure of the service.
    if (error && error->domain == WEBKIT_NETWORK_ERROR && error->code == WEBKIT_NETWORK_ERROR_CANCELLED) return TRUE;
    // An allowed address that failed for any reason but a refusal could not be reached: no
    // connection (the network's own errors come in their own domains: I/O, resolver, TLS), a
    // connection reset, a certificate the webview refuses. The notice takes the load's place,
    // whatever the window showed before. Refusals are the policy's, and the webview's own: a
    // redirect it will not follow (to ftp:, say) fails in its internal domain, under the
    // redirecting address, and a javascript: address in no domain at all.
    const bool refused = !error || error->domain == 0 || error->domain == WEBKIT_POLICY_ERROR ||
                         error->domain == g_quark_from_static_string("WebKitInternal");
    if (!refused && state->allows_navigation(failing_uri)) {
        state->show_notice(failing_uri);
        return TRUE;
    }
    // Any other refusal (the navigation rule cancelled a redirect, say) leaves the page the window
    // shows; a window that shows none gets the notice instead of an empty document.
    if (!state->shows_allowed_document()) state->show_notice(failing_uri);
    return TRUE;
}

void window_state::return_to_previous(WebKitWebView* view) noexcept {
    try {
        const std::string previous = m_previous_address;
        if (previous.empty() || !allows_navigation(previous.c_str())) {
            // The window has no page to go back to: its first address was refused.
            show_notice(nullptr);
            return;
        }
        m_notice_pending = false;
        m_navigations.user_acted();  // the window's own load, never one to hold back
        WebKitBackForwardListItem* back =
            webkit_back_forward_list_get_back_item(webkit_web_view_get_back_forward_list(view));
        const char* back_uri = back ? webkit_back_forward_list_item_get_uri(back) : nullptr;
        if (back_uri && previous == back_uri)
            webkit_web_view_go_back(view);
        else
            webkit_web_view_load_uri(view, previous.c_str());
    } catch (...) {}
}

bool window_state::is_allowed_address(const std::string& uri) const noexcept {
    try {
        const auto address = url::parse(uri);
        return address && m_settings.on_navigation &&
               m_settings.on_navigation(*address) == shell::navigation_decision::allow;
    } catch (...) {
        return false;
    }
}

// Whether the window shows a document of an allowed host, as committed (the notice is none).
bool window_state::shows_allowed_document() const noexcept {
    return !m_shows_notice && !m_shown_address.empty() && is_allowed_address(m_shown_address);
}

// The notice is the error content of the load that failed: the webview shows it in that load's
// place, filed under its address when that is an allowed one (else under the window's own), as a
// document of about:blank. Such a document gets no bridge from the web process extension (see
// is_page_document there), and the window never takes it for a page of the address it is filed
// under (m_shows_notice). It carries the local origin's page as that origin serves it, fresh
// nonces and policy written into the document, since it has no response headers of its own.
// Then the window's address is tried again, after the next delay.
void window_state::show_notice(const char* failing_uri) noexcept {
    try {
        const auto document = shell::notice_document(m_app.config());
        const std::string filed =
            failing_uri && is_allowed_address(failing_uri) ? std::string(failing_uri) : m_settings.address.href();
        if (document) {
            m_notice_pending = true;
            webkit_web_view_load_alternate_html(m_view.get(), document->c_str(), filed.c_str(), nullptr);
        }
    } catch (...) {}
    schedule_retry();
}

// The crash recovery, when it waits, tries an address itself.
void window_state::schedule_retry() noexcept {
    if (m_retry || m_recovery) return;
    const auto delay = m_retry_delays.next(shell::retry_delays::clock::now());
    m_retry = g_timeout_add(static_cast<guint>(delay.count()), on_retry, this);
}

gboolean window_state::on_retry(gpointer self) noexcept {
    auto* state = static_cast<window_state*>(self);
    state->m_retry = 0;
    state->retry_now();
    return G_SOURCE_REMOVE;
}

void window_state::retry_now() noexcept {
    if (m_retry) g_source_remove(std::exchange(m_retry, 0u));
    m_notice_pending = false;
    m_navigations.user_acted();  // the window's own load, never one to hold back
    try {
        const std::string address = m_settings.address.href();
        webkit_web_view_load_uri(m_view.get(), address.c_str());
    } catch (...) {}
}

// The network is back: a window that waits to try its address again tries it now.
void window_state::on_network_changed(GNetworkMonitor*, gboolean available, gpointer self) noexcept {
    auto* state = static_cast<window_state*>(self);
    if (available && state->m_retry) state->retry_now();
}

// Reload: the page the window shows, or, where it shows the notice, the window's own address at
// once.
void window_state::reload(bool bypass_cache) noexcept {
    if (m_recovery) {
        g_source_remove(std::exchange(m_recovery, 0u));
        on_recover(this);
    } else if (m_shows_notice || m_retry)
        retry_now();
    else if (bypass_cache)
        webkit_web_view_reload_bypass_cache(m_view.get());
    else
        webkit_web_view_reload(m_view.get());
}

// The zoom of the page, for the life of the window (WebKit keeps it across the window's
// documents); nothing of it outlives the window.
void window_state::zoom(double level) noexcept {
    webkit_web_view_set_zoom_level(m_view.get(), std::clamp(level, k_zoom_min, k_zoom_max));
}

// What a key or button does; false when it does nothing here, and the page gets it as usual.
bool window_state::act(window_action action) noexcept {
    WebKitWebView* view = m_view.get();
    m_navigations.user_acted();
    switch (action) {
        case window_action::reload: reload(); return true;
        case window_action::reload_bypassing_cache: reload(true); return true;
        case window_action::zoom_in: zoom(next_zoom_step(webkit_web_view_get_zoom_level(view), true)); return true;
        case window_action::zoom_out: zoom(next_zoom_step(webkit_web_view_get_zoom_level(view), false)); return true;
        case window_action::zoom_reset: zoom(k_zoom_reset); return true;
        // History moves pass the navigation rule like every other navigation.
        case window_action::back:
            if (webkit_web_view_can_go_back(view)) webkit_web_view_go_back(view);
            return true;
        case window_action::forward:
            if (webkit_web_view_can_go_forward(view)) webkit_web_view_go_forward(view);
            return true;
        case window_action::print:
            // As if the page called print() itself, in a world of the shell's own where the page
            // cannot have replaced it: the window's print rule (on_print) decides, and only the
            // QELO page's own document prints. Another page gets nothing, as it would for its call.
            if (shows_granted_page())
                webkit_web_view_evaluate_javascript(view, "print()", -1, "varn-window-keys", nullptr, nullptr, nullptr,
                                                    nullptr);
            return true;
        case window_action::developer_tools:
            if (!m_app.config().developer_tools()) return false;
            if (WebKitWebInspector* inspector = webkit_web_view_get_inspector(view))
                webkit_web_inspector_show(inspector);
            return true;
    }
    return false;
}

// The window's keyboard shortcuts (window_keys.hpp), the mouse's back and forward buttons and
// Ctrl+wheel. They act before the page sees them, as a browser's own keys do.
void window_state::add_shortcuts(GtkWidget* window) {
    GtkEventController* controller = gtk_shortcut_controller_new();
    gtk_event_controller_set_propagation_phase(controller, GTK_PHASE_CAPTURE);
    for (const auto& key : k_window_keys) {
        GtkShortcutTrigger* trigger = gtk_shortcut_trigger_parse_string(key.trigger);
        GtkShortcutAction* action = gtk_callback_action_new(on_shortcut, const_cast<window_key*>(&key), nullptr);
        // The shortcut takes both, and the controller the shortcut.
        gtk_shortcut_controller_add_shortcut(GTK_SHORTCUT_CONTROLLER(controller), gtk_shortcut_new(trigger, action));
    }
    gtk_widget_add_controller(window, controller);  // the window takes the controller

    GtkGesture* buttons = gtk_gesture_click_new();
    gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(buttons), 0);  // every button; the handler picks
    gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(buttons), GTK_PHASE_CAPTURE);
    g_signal_connect(buttons, "pressed", G_CALLBACK(on_mouse_button), this);
    gtk_widget_add_controller(window, GTK_EVENT_CONTROLLER(buttons));

    GtkEventController* wheel = gtk_event_controller_scroll_new(static_cast<GtkEventControllerScrollFlags>(
        GTK_EVENT_CONTROLLER_SCROLL_VERTICAL | GTK_EVENT_CONTROLLER_SCROLL_DISCRETE));
    gtk_event_controller_set_propagation_phase(wheel, GTK_PHASE_CAPTURE);
    g_signal_connect(wheel, "scroll", G_CALLBACK(on_scroll), this);
    gtk_widget_add_controller(window, wheel);
}

gboolean window_state::on_shortcut(GtkWidget* window, GVariant*, gpointer key) noexcept {
    auto* state = static_cast<window_state*>(g_object_get_data(G_OBJECT(window), k_window_state_key));
    if (!state) return FALSE;
    return state->act(static_cast<const window_key*>(key)->action) ? TRUE : FALSE;
}

// The back and forward buttons move in the window's history; every other button is the page's.
void window_state::on_mouse_button(GtkGestureClick* gesture, int, double, double, gpointer self) noexcept {
    const guint button = gtk_gesture_single_get_current_button(GTK_GESTURE_SINGLE(gesture));
    if (button != k_back_button && button != k_forward_button) {
        gtk_gesture_set_state(GTK_GESTURE(gesture), GTK_EVENT_SEQUENCE_DENIED);
        return;
    }
    gtk_gesture_set_state(GTK_GESTURE(gesture), GTK_EVENT_SEQUENCE_CLAIMED);
    static_cast<window_state*>(self)->act(button == k_back_button ? window_action::back : window_action::forward);
}

// Ctrl+wheel zooms a step per notch (GTK adds smooth scrolling up into notches); a wheel without
// Ctrl scrolls the page as usual.
gboolean window_state::on_scroll(GtkEventControllerScroll* scroll, double, double dy, gpointer self) noexcept {
    const GdkModifierType modifiers = gtk_event_controller_get_current_event_state(GTK_EVENT_CONTROLLER(scroll));
    if ((modifiers & GDK_CONTROL_MASK) == 0 || dy == 0) return FALSE;
    static_cast<window_state*>(self)->act(dy < 0 ? window_action::zoom_in : window_action::zoom_out);
    return TRUE;
}

// The webview's web process ended (it crashed, was killed or ran out of memory) and the window
// shows nothing. The page it showed comes back if the navigation rule allows it, else the
// window's start address, with the page script and the bridge as on any load.
void window_state::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                             gpointer self) noexcept {
    auto* state = static_cast<window_state*>(self);
    // The process's documents are gone with it, and so are the calls they made.
    try {
        auto let_go = state->m_calls.every_document_gone();
    } catch (...) {}
    // Ended on purpose by the shell itself: nothing to recover.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || state->m_recovery) return;
    try {
        const char* shown = webkit_web_view_get_uri(view);
        state->m_recovery_address =
            shown && state->allows_navigation(shown) ? std::string(shown) : state->m_settings.address.href();
    } catch (...) {
        return;
    }
    // The recovery tries the address itself; while it waits, the window shows the notice, not a
    // frozen picture of the page that ended. A reload at once needs none: a notice started just
    // before it would only race the reload's own load.
    if (state->m_retry) g_source_remove(std::exchange(state->m_retry, 0u));
    const auto delay = state->m_recovery_backoff.next(shell::recovery_backoff::clock::now());
    state->m_recovery = g_timeout_add(static_cast<guint>(delay.count()), on_recover, state);
    if (delay.count() > 0) state->show_notice(state->m_recovery_address.c_str());
}

gboolean window_state::on_recover(gpointer self) noexcept {
    auto* state = static_cast<window_state*>(self);
    state->m_recovery = 0;
    state->m_notice_pending = false;
    state->m_navigations.user_acted();  // the window's own load, never one to hold back
    webkit_web_view_load_uri(state->m_view.get(), state->m_recovery_address.c_str());
    return G_SOURCE_REMOVE;
}

bool window_state::allows_navigation(const char* uri) noexcept {
    try {
        if (!uri) return false;
        if (m_control && m_control->take_allowance(uri)) return true;
        const auto address = url::parse(uri);
        if (!address || !m_settings.on_navigation) return false;
        return m_settings.on_navigation(*address) == shell::navigation_decision::allow;
    } catch (...) {
        return false;
    }
}

gboolean window_state::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                        gpointer self) noexcept {
    auto* state = static_cast<window_state*>(self);
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
            const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
            // WebKit does not say which frame started a navigation, so a frame of another site
            // cannot be refused for moving the window as Chromium refuses it; what the user did
            // not start is bounded instead (navigation_bound.hpp). A redirect continues a
            // navigation that was already let through.
            const bool gesture = action && webkit_navigation_action_is_user_gesture(action);
            const bool redirect = action && webkit_navigation_action_is_redirect(action);
            if (gesture) state->m_navigations.user_acted();
            const bool allowed = state->allows_navigation(uri) && state->m_navigations.allows(gesture || redirect);
            if (allowed && !gesture && !redirect) state->m_navigations.started(shell::navigation_bound::clock::now());
            if (allowed)
                webkit_policy_decision_use(decision);
            else
                webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
            // Nothing is ever handed to another program: the new window, if the callback wants
            // one, is the shell's own (see on_create).
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            if (state->ask_new_window(action) == shell::new_window_decision::deny)
                webkit_policy_decision_ignore(decision);
            else
                webkit_policy_decision_use(decision);
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
            state->decide_response(WEBKIT_RESPONSE_POLICY_DECISION(decision));
            return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// A response is shown when the webview can show it. One it would save instead (an attachment, or
// a type it cannot show) becomes a download only when it answers a navigation of the window's own
// document while the window shows the QELO page; anything else, a frame's above all, is dropped
// and the page stays as it was.
void window_state::decide_response(WebKitResponsePolicyDecision* decision) noexcept {
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
    SoupMessageHeaders* headers = response ? webkit_uri_response_get_http_headers(response) : nullptr;
    const char* disposition = headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
    const bool attachment = disposition && g_ascii_strncasecmp(disposition, "attachment", 10) == 0;
    if (!attachment && webkit_response_policy_decision_is_mime_type_supported(decision)) {
        webkit_policy_decision_use(WEBKIT_POLICY_DECISION(decision));
    } else if (webkit_response_policy_decision_is_main_frame_main_resource(decision) && shows_granted_page()) {
        webkit_policy_decision_download(WEBKIT_POLICY_DECISION(decision));
    } else {
        webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
    }
}

// The address a download's file comes from; for a blob, the address of the document that made it
// (URL Standard: a blob URL's origin is that of the URL in its path).
std::optional<url::url_record> download_source(const char* uri) {
    auto address = uri ? url::parse(uri) : std::nullopt;
    if (address && address->scheme == "blob" && address->opaque_path && !address->path.empty())
        return url::parse(address->path.front());
    return address;
}

// No file is written without the user's choice, and no page but the QELO page may even ask: a
// download is the QELO page's when the window shows that page and the file comes from its origin
// (its own address, or a blob it made). A download from any other page or frame, or one whose
// source cannot be told (a data: address), is cancelled before anything is written.
bool window_state::accepts_download(WebKitDownload* download) noexcept {
    try {
        WebKitURIRequest* request = webkit_download_get_request(download);
        const auto source = download_source(request ? webkit_uri_request_get_uri(request) : nullptr);
        return source && shows_granted_page() &&
               shell::is_granted_page(m_settings.label, source->href(), m_app.config().grants());
    } catch (...) {
        return false;
    }
}

void window_state::on_download_started(WebKitNetworkSession*, WebKitDownload* download, gpointer) noexcept {
    WebKitWebView* view = webkit_download_get_web_view(download);
    auto* state = view ? static_cast<window_state*>(g_object_get_data(G_OBJECT(view), k_view_state_key)) : nullptr;
    if (!state || state->m_save || !state->accepts_download(download)) {
        webkit_download_cancel(download);
        return;
    }
    // Connected to the webview's life: a window closed meanwhile cancels the download instead.
    g_signal_connect_object(download, "decide-destination", G_CALLBACK(on_decide_destination), view, G_CONNECT_DEFAULT);
}

gboolean window_state::on_decide_destination(WebKitDownload* download, const char* suggested_name,
                                             gpointer view) noexcept {
    auto* state = static_cast<window_state*>(g_object_get_data(G_OBJECT(view), k_view_state_key));
    if (state)
        state->ask_destination(download, suggested_name);
    else
        webkit_download_cancel(download);
    // Decided later, when the user has answered; nothing is written until then.
    return TRUE;
}

// One question at a time: a download that comes while the window's save dialog is open is
// cancelled. The dialog is titled by the program's name, and it opens on the user's download
// folder with the name the server suggested.
void window_state::ask_destination(WebKitDownload* download, const char* suggested_name) noexcept {
    try {
        const auto shown = shown_address();
        const auto page = shown ? url::parse(*shown) : std::nullopt;
        if (m_save || !page || !shows_granted_page()) {
            webkit_download_cancel(download);
            return;
        }
        auto* window = GTK_WINDOW(gtk_widget_get_root(GTK_WIDGET(m_view.get())));
        const std::string title = std::string(m_app.config().product_name()) + " — Save File";
        m_save = save_question::ask(download, window, title, suggested_name, [this] { m_save.reset(); });
        m_save_origin = m_save ? page->origin() : std::string();
    } catch (...) {
        m_save.reset();
        webkit_download_cancel(download);
    }
}

// The window's save dialog ends unanswered: its download is cancelled and nothing is written.
void window_state::end_save_question() noexcept { m_save.reset(); }

// A save dialog belongs to the page that asked: when the window shows a document of another
// origin, or the notice, or none, the dialog goes, and its download with it.
void window_state::end_save_question_unless_from(const std::string& shown) noexcept {
    if (!m_save) return;
    try {
        const auto address = shown.empty() ? std::nullopt : url::parse(shown);
        if (!m_shows_notice && address && address->origin() == m_save_origin) return;
    } catch (...) {}
    end_save_question();
}

// The new-window callback decides; without one, no window is opened.
shell::new_window_decision window_state::ask_new_window(WebKitNavigationAction* action) noexcept {
    try {
        if (!m_settings.on_new_window) return shell::new_window_decision::deny;
        WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        return m_settings.on_new_window(uri ? uri : "", shell::window_features{});
    } catch (...) {
        return shell::new_window_decision::deny;
    }
}

// A page asked for a new window. Denied, none is created; allowed (by the webview or for the
// application to create, which are the same here), the shell opens a window of its own around a
// webview related to the asking one, with the asking window's settings and callbacks but a label
// of its own, so that no grant of the asking window reaches it.
GtkWidget* window_state::on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer self) noexcept {
    auto* state = static_cast<window_state*>(self);
    try {
        if (state->ask_new_window(action) == shell::new_window_decision::deny) return nullptr;
        shell::window_settings settings = state->m_settings;
        settings.label += "-opened";
        settings.maximized = false;
        auto opened = std::make_unique<window_state>(state->m_app, std::move(settings));
        window_state* raw = opened.get();
        auto widget = raw->build(std::move(opened), state->m_app.native(), view);
        return widget ? *widget : nullptr;
    } catch (...) {
        return nullptr;
    }
}

void send_reply(WebKitUserMessage* message, const shell::command_result& result) {
    const bridge::invoke_reply reply{result.has_value(), result ? *result : result.error()};
    webkit_user_message_send_reply(message,
                                   webkit_user_message_new(bridge::k_invoke_message.data(), bridge::encode(reply)));
}

gboolean window_state::on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer self) noexcept {
    const char* name = webkit_user_message_get_name(message);
    if (!name) return FALSE;
    auto* state = static_cast<window_state*>(self);
    if (bridge::k_gone_message == name) {
        state->take_gone(message);
        return TRUE;
    }
    if (bridge::k_invoke_message != name) return FALSE;
    try {
        state->take_invoke(message);
    } catch (...) {
        // Unanswered, the message fails on the page's side, which rejects the call.
        try {
            send_reply(message, shell::refuse_call(""));
        } catch (...) {}
    }
    return TRUE;
}

// A call waits for its turn in the window's queue: the command runs on this thread and may take up
// to its time bound, and the window's own events, a close request above all, come first between
// two commands. A message that is no call of this run's bridge is refused at once; so is a call
// beyond the window's bound, with the text the page's bridge gives calls beyond its limits.
void window_state::take_invoke(WebKitUserMessage* message) {
    const auto call = bridge::decode_call(webkit_user_message_get_parameters(message));
    const auto name = call ? shell::read_command_name(call->command_json) : std::nullopt;
    if (!call || call->key != m_app.key() || !name) {
        answer_invoke(message);
        return;
    }
    gobj<WebKitUserMessage> kept(WEBKIT_USER_MESSAGE(g_object_ref(message)));
    switch (m_calls.admit(std::move(kept), call->document, *name)) {
        case shell::call_queue<gobj<WebKitUserMessage>>::admission::queued: schedule_turn(); break;
        case shell::call_queue<gobj<WebKitUserMessage>>::admission::full:
            send_reply(message, shell::refuse_call(*name));
            break;
        case shell::call_queue<gobj<WebKitUserMessage>>::admission::closing: break;
    }
}

// The calls of a document that is gone are let go unanswered: nobody is left to take the answer.
void window_state::take_gone(WebKitUserMessage* message) noexcept {
    try {
        const auto gone = bridge::decode_gone(webkit_user_message_get_parameters(message));
        if (!gone || gone->key != m_app.key()) return;
        auto let_go = m_calls.document_gone(gone->document);
    } catch (...) {}
}

void window_state::schedule_turn() noexcept {
    // Below the priority of input, drawing and the webview's own messages, so that all of them,
    // and every call sent while the last command ran, come in before the next command runs.
    if (!m_turn && !m_calls.empty()) m_turn = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, on_turn, this, nullptr);
}

// One command per turn; answers that need no command (shared with a call that ran out of time)
// go out together.
gboolean window_state::on_turn(gpointer self) noexcept {
    auto* state = static_cast<window_state*>(self);
    using kind = shell::call_queue<gobj<WebKitUserMessage>>::turn::kind;
    try {
        while (auto turn = state->m_calls.next()) {
            if (turn->what == kind::answer) {
                send_reply(turn->call.get(), turn->answer);
                continue;
            }
            const auto started = std::chrono::steady_clock::now();
            shell::command_result result = shell::refuse_call("");
            try {
                result = state->answer_invoke(turn->call.get());
            } catch (...) {
                // Unanswered, the message fails on the page's side, which rejects the call.
                send_reply(turn->call.get(), result);
            }
            state->m_calls.finished(turn->command, result, std::chrono::steady_clock::now() - started);
            break;
        }
    } catch (...) {}
    if (state->m_calls.empty()) {
        state->m_turn = 0;
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

// Who calls is what this webview's web process extension read from the calling frame, sent on
// this webview's own channel with this run's key; a message without the key is refused
// before anything else happens. The page's bridge sends nothing beyond the channel's limits, so a
// name or arguments longer than those allow come from no bridge of ours: they are refused without
// being read, and such a name is not repeated in the answer.
shell::command_result window_state::answer_invoke(WebKitUserMessage* message) {
    const auto call = bridge::decode_call(webkit_user_message_get_parameters(message));
    shell::command_result result = shell::refuse_call("");
    if (call) {
        const auto name = shell::read_command_name(call->command_json);
        if (call->key != m_app.key() || !name || !shell::within_args_limit(call->args_json)) {
            result = shell::refuse_call(name.value_or(""));
        } else {
            const shell::invoke_caller caller{m_settings.label, m_settings.label, call->frame_address};
            const shell::command_request request{*name, call->args_json, *this};
            result = shell::dispatch_command(request, caller, m_app.config().grants(), m_app.handler());
        }
    }
    send_reply(message, result);
    return result;
}

gboolean window_state::on_tls_error(WebKitWebView* view, const char* failing_uri, GTlsCertificate* certificate,
                                    GTlsCertificateFlags, gpointer self) noexcept {
    auto* state = static_cast<window_state*>(self);
    return testnet::trust_test_certificate(view, state->m_app.session(), failing_uri, certificate) ? TRUE : FALSE;
}

}  // namespace
}  // namespace varn::gtk

namespace varn::shell {

tl::expected<std::unique_ptr<application>, shell_error> build_application(app_builder builder,
                                                                          config::app_config configuration) {
    // Checked first, so that a missing display is reported rather than ending the process inside
    // the toolkit.
    if (!gtk_init_check()) return tl::unexpected(shell_error::no_display);
    auto key = new_run_key();
    if (!key) return tl::unexpected(shell_error::event_loop);
    auto extensions = gtk::extension_directory();
    if (!extensions) return tl::unexpected(shell_error::page_bridge);
    auto app = std::make_unique<gtk::gtk_application>(std::move(builder), std::move(configuration), std::move(*key),
                                                      std::move(*extensions));
    if (auto created = app->create(); !created) return tl::unexpected(created.error());
    return std::unique_ptr<application>(std::move(app));
}

}  // namespace varn::shell
