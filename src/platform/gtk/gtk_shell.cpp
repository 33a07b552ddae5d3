// The Linux backend of the webview window shell: GTK 4 windows, WebKitGTK 6.0 webviews. This file
// is the application (gtk_application.hpp) and build_application(); the window is gtk_window.*,
// its session's timers session_timers.*, its page calls page_calls.*, its keys window_shortcuts.*,
// its downloads window_downloads.*, the local origin's scheme local_scheme.*, the X11 window icon
// x11_icon.*.
//
// Ownership: the application object owns the GtkApplication and the network session (the
// webview profile); each window's state (webview, web context, callbacks, signal connections)
// belongs to its GtkWindow and is freed with it. Every GTK and WebKit callback is noexcept and
// answers the safe way when anything fails: the navigation is cancelled, the new window is not
// opened, the page command is refused.

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "bridge_protocol.hpp"
#include "gobject_ptr.hpp"
#include "gtk_application.hpp"
#include "gtk_window.hpp"
#include "local_scheme.hpp"
#include "page_call.hpp"
#include "shell.hpp"
#include "test_network.hpp"
#include "window_downloads.hpp"

namespace varn::gtk {
namespace {

// The profile's cookie store, in the profile's data folder.
constexpr const char* k_cookie_file = "cookies.sqlite";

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

// One open descriptor, closed with its owner.
class descriptor {
public:
    explicit descriptor(int fd) noexcept : m_fd(fd) {}
    ~descriptor() {
        if (m_fd >= 0) ::close(m_fd);
    }
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    [[nodiscard]] int get() const noexcept { return m_fd; }

private:
    int m_fd;
};

// The profile holds the user's sign-in (the cookie store) and what the pages keep: the user's
// alone, whatever made its folders (an older run, a backup restored with other modes, a umask of
// 022). A folder or file the user owns loses every access of others; one the user does not own is
// left alone (the profile is then read-only, below). Opened without following a link, and changed
// through the descriptor, so that what is checked is what is changed.
void make_private(const char* path, bool folder) noexcept {
    const descriptor file(open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (folder ? O_DIRECTORY : 0)));
    struct stat info {};
    if (file.get() < 0 || fstat(file.get(), &info) != 0 || info.st_uid != geteuid() || (info.st_mode & 077) == 0)
        return;
    fchmod(file.get(), info.st_mode & 0700);
}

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
        make_private(folder, true);
    }
    gchar_ptr cookies(g_build_filename(data, k_cookie_file, nullptr));
    make_private(cookies.get(), false);
    struct statvfs room = {};
    if (statvfs(g_get_user_cache_dir(), &room) == 0 && (room.f_flag & ST_RDONLY) == 0 &&
        static_cast<unsigned long long>(room.f_bavail) * room.f_frsize < k_least_cache_room)
        return tl::unexpected(shell::shell_error::cache_full);
    return access(data, W_OK) == 0 ? profile_access::writable : profile_access::read_only;
}

}  // namespace

tl::expected<void, shell::shell_error> gtk_application::create() {
    const std::string id(config().identifier());
    m_app.reset(
        gtk_application_new(g_application_id_is_valid(id.c_str()) ? id.c_str() : nullptr, G_APPLICATION_NON_UNIQUE));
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
    g_signal_connect(m_session.get(), "download-started", G_CALLBACK(window_downloads::on_download_started), nullptr);
    return {};
}

int gtk_application::run() {
    // The program takes no command-line option: GApplication gets no arguments to parse.
    const int status = g_application_run(G_APPLICATION(m_app.get()), 0, nullptr);
    return m_exit_code != 0 ? m_exit_code : status;
}

tl::expected<void, shell::shell_error> gtk_application::build_window(shell::window_builder builder) {
    auto state = std::make_unique<gtk_window>(*this, std::move(builder).take());
    return gtk_window::open(std::move(state), m_app.get());
}

WebKitWebContext* gtk_application::context_for(const std::string& user_agent) {
    if (m_context) return m_context_user_agent == user_agent ? m_context.get() : nullptr;
    // The context copies the memory settings.
    const auto memory = web_process_memory();
    if (!memory) return nullptr;
    gobj<WebKitWebContext> context(
        WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory.get(), nullptr)));
    if (!context) return nullptr;
    webkit_web_context_set_web_process_extensions_directory(context.get(), m_extension_folder.c_str());
    webkit_web_context_set_web_process_extensions_initialization_user_data(
        context.get(), bridge::encode(bridge::extension_init{m_key, user_agent, shell::k_page_bridge_limits}));
    register_local_scheme(context.get(), config());
    m_context = std::move(context);
    m_context_user_agent = user_agent;
    return m_context.get();
}

void gtk_application::on_activate(GtkApplication*, gpointer self) noexcept {
    static_cast<gtk_application*>(self)->setup_once();
}

void gtk_application::setup_once() noexcept {
    if (m_setup_done) return;
    m_setup_done = true;
    if (shell::run_setup_step(setup_function(), *this)) return;
    m_exit_code = shell::k_fatal_exit_code;
    close_all_windows();
    g_application_quit(G_APPLICATION(m_app.get()));
}

void gtk_application::close_all_windows() noexcept {
    while (GList* windows = gtk_application_get_windows(m_app.get())) gtk_window_destroy(GTK_WINDOW(windows->data));
}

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
