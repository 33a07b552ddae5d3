// The webview window shell's portable interface: an application builder with one page command
// handler and one setup step, the event loop, and a window builder for a window with one webview.
// A backend per platform (src/platform/gtk, src/platform/win32) implements
// build_application() and the two abstract classes below; the program's own code uses nothing
// else, so it never sees a toolkit type.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "app_config.hpp"
#include "url.hpp"

namespace varn::shell {

// The platform name that the page script receives.
#if defined(_WIN32)
inline constexpr std::string_view k_platform_name = "windows";
#else
inline constexpr std::string_view k_platform_name = "linux";
#endif

// The shell's local origin: the custom scheme it registers and serves from the compiled-in
// assets. Pages of this scheme are the "local" pages of the permission layer.
inline constexpr std::string_view k_local_scheme = "varn";
inline constexpr std::string_view k_local_origin_url = "varn://localhost/";
// The one host of the local scheme. An address of the scheme is the local origin only with this
// host, no port and no credentials: any other is neither served nor counted as local.
inline constexpr std::string_view k_local_host = "localhost";

// ---- Windows ---------------------------------------------------------------------------------

enum class navigation_decision : std::uint8_t { allow, cancel };
enum class new_window_decision : std::uint8_t { allow, create, deny };
enum class backdrop_effect : std::uint8_t { acrylic, mica, tabbed };

struct logical_size {
    double width = 0;
    double height = 0;
    friend bool operator==(const logical_size&, const logical_size&) = default;
};

// What a page asked for when it requested a new window; any field may be unknown.
struct window_features {
    std::optional<logical_size> size;
    std::optional<logical_size> position;
};

struct initialization_script {
    std::string source;
    bool main_frame_only = true;
};

// Callbacks are plain function pointers: they keep no state and must not throw, so a backend can
// call them from a C trampoline without any state of the program's behind them.
using navigation_callback = navigation_decision (*)(const url::url_record& address) noexcept;
using new_window_callback = new_window_decision (*)(std::string_view requested_address,
                                                    const window_features& features) noexcept;

// Every setting of one window and its webview. Fields left unset keep the backend's defaults.
struct window_settings {
    std::string label;
    url::url_record address;  // loaded as an external address
    std::optional<std::string> title;
    std::optional<std::string> user_agent;
    std::optional<logical_size> inner_size;
    std::optional<logical_size> min_inner_size;
    bool resizable = true;
    bool maximized = false;
    bool transparent = false;
    std::vector<initialization_script> initialization_scripts;
    navigation_callback on_navigation = nullptr;
    new_window_callback on_new_window = nullptr;
    std::vector<backdrop_effect> backdrop_effects;
};

class window_builder {
public:
    window_builder(std::string label, url::url_record external_address);

    window_builder& title(std::string text);
    window_builder& user_agent(std::string text);
    window_builder& inner_size(double width, double height);
    window_builder& min_inner_size(double width, double height);
    window_builder& resizable(bool on);
    window_builder& maximized(bool on);
    // The native window and the webview together.
    window_builder& transparent(bool on);
    window_builder& initialization_script(std::string source, bool main_frame_only);
    window_builder& on_navigation(navigation_callback callback);
    window_builder& on_new_window(new_window_callback callback);
    window_builder& backdrop_effects(std::vector<backdrop_effect> effects);

    [[nodiscard]] const window_settings& settings() const noexcept { return m_settings; }
    [[nodiscard]] window_settings take() && { return std::move(m_settings); }

private:
    window_settings m_settings;
};

// ---- Page commands ---------------------------------------------------------------------------

// The window and webview a page command came from, as the shell knows them.
class invoke_window {
public:
    virtual ~invoke_window() = default;
    [[nodiscard]] virtual std::string_view label() const noexcept = 0;
    // The address of the top-level document the window shows, read now: the one the webview last
    // committed, never the target of a navigation still on its way (while it is, the page before
    // is the one shown and running). nullopt when it shows none: before its first document, and
    // after the process that ran the document ended.
    [[nodiscard]] virtual std::optional<std::string> current_address() const = 0;
};

struct command_request {
    std::string_view name;       // as the page sent it
    std::string_view args_json;  // the page's argument object, JSON text
    const invoke_window& window;
};

// Both sides are JSON texts: the command's value, or the error value the page's promise rejects
// with (for the shell's own refusals and the commands' sentences, a JSON string).
using command_result = tl::expected<std::string, std::string>;

// The application's page command handler: nullopt when it takes no command of that name.
using command_handler = std::function<std::optional<command_result>(const command_request&)>;

// ---- The application -------------------------------------------------------------------------

enum class shell_error : std::uint8_t {
    no_display,       // the toolkit found no display to open
    event_loop,       // the application or its event loop could not be created
    webview,          // the webview could not be created
    window,           // the window could not be created
    page_bridge,      // the page command bridge could not be found
    runtime_missing,  // the webview's runtime is not installed (on Windows, the WebView2 Runtime)
    profile_folder,   // a folder of the webview's profile is not a folder and cannot be made one
    cache_full,       // the file system of the user's cache folder has no room left
};
[[nodiscard]] std::string_view describe(shell_error e) noexcept;

// The handle that the setup step receives.
class app_handle {
public:
    virtual ~app_handle() = default;
    [[nodiscard]] virtual const config::app_config& config() const noexcept = 0;
    // Builds and shows a window; the shell owns it from then on.
    virtual tl::expected<void, shell_error> build_window(window_builder builder) = 0;
};

// A failed setup step: an error (reported as a setup failure) or a fatal programming error with
// its fixed message.
struct setup_failure {
    enum class kind : std::uint8_t { error, fatal };
    kind what = kind::error;
    std::string text;
};

using setup_step = std::function<tl::expected<void, setup_failure>(app_handle&)>;

// What every backend does when its event loop has started: runs the setup step (none is a
// success) and, when it fails or throws, writes its report. False after a failure.
[[nodiscard]] bool run_setup_step(const setup_step& step, app_handle& app) noexcept;

class application {
public:
    virtual ~application() = default;
    // Runs the event loop on the calling thread until the last window has closed or setup has
    // failed; the result is the process's exit code (0, or 101 after a fatal error, whose report
    // has been written to the standard error stream).
    [[nodiscard]] virtual int run() = 0;
};

class app_builder {
public:
    app_builder() = default;
    app_builder& invoke_handler(command_handler handler);
    app_builder& setup(setup_step step);
    // The longest a call of the handler runs (its own bound on the work it waits for). A call that
    // fails after running that long gives its answer to the calls waiting behind it in the window
    // (call_queue.hpp); without a bound every call runs.
    app_builder& command_time_bound(std::chrono::milliseconds bound);

    [[nodiscard]] const command_handler& handler() const noexcept { return m_handler; }
    [[nodiscard]] const setup_step& setup_function() const noexcept { return m_setup; }
    [[nodiscard]] std::optional<std::chrono::milliseconds> time_bound() const noexcept { return m_time_bound; }

private:
    command_handler m_handler;
    setup_step m_setup;
    std::optional<std::chrono::milliseconds> m_time_bound;
};

// What every backend's application keeps of its builder and its configuration, for its windows
// and its setup step: the one place that reads them, so that no backend repeats it.
class application_base : public application, public app_handle {
public:
    application_base(app_builder builder, config::app_config configuration)
        : m_config(std::move(configuration)), m_builder(std::move(builder)) {}

    [[nodiscard]] const config::app_config& config() const noexcept override { return m_config; }
    [[nodiscard]] const command_handler& handler() const noexcept { return m_builder.handler(); }
    [[nodiscard]] const setup_step& setup_function() const noexcept { return m_builder.setup_function(); }
    [[nodiscard]] std::optional<std::chrono::milliseconds> command_time_bound() const noexcept {
        return m_builder.time_bound();
    }

private:
    config::app_config m_config;
    app_builder m_builder;
};

// Builds the application from the builder and the configuration; defined by the platform
// backend. On failure nothing of the application remains.
[[nodiscard]] tl::expected<std::unique_ptr<application>, shell_error> build_application(
    app_builder builder, config::app_config configuration);

// A new key for this run's page bridge: 128 bits from the system's random source, in
// hexadecimal; nullopt when the source fails.
[[nodiscard]] std::optional<std::string> new_run_key();

// Writes one report line to the standard error stream, unbuffered.
void write_report(std::string_view line) noexcept;

// The exit code of every fatal error; a normal end is 0.
inline constexpr int k_fatal_exit_code = 101;

// The texts that frame fatal reports on the standard error stream.
inline constexpr std::string_view k_start_failure_prefix = "VARN QELO Desktop could not start: ";
inline constexpr std::string_view k_setup_failure_prefix = "Failed to setup app: error encountered during setup hook: ";

// Whether address is of the shell's local origin, varn://localhost/ (any path, query or
// fragment): the requests a backend serves from the compiled-in assets, and the pages the
// permission layer counts as local.
[[nodiscard]] bool is_local_origin(const url::url_record& address) noexcept;

}  // namespace varn::shell
