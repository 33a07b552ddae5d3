/*
 * Holds the platform-independent half of the shell: the texts of start errors, the key of a run,
 * the failure reports, the two builders and the test for the local origin. The builders only
 * record values; nothing is created until a backend reads the settings. Once its event loop has
 * started, a backend calls run_setup_step, which turns a failed or throwing step into one report
 * through write_report and a false result. The origin test is shared with the permission layer, so
 * its answer also decides which pages skip the grant table.
 */
#include "shell.hpp"

#include <array>
#include <cstdio>
#include <exception>
#include <string>

#include "secure_random.hpp"

#include "standard_error.hpp"

namespace varn::shell {

std::string_view describe(shell_error e) noexcept {
    switch (e) {
        case shell_error::no_display: return "no display could be opened";
        case shell_error::event_loop: return "the application's event loop could not be created";
        case shell_error::webview: return "the webview could not be created";
        case shell_error::window: return "the window could not be created";
        case shell_error::page_bridge: return "the webview's page command bridge was not found";
        case shell_error::runtime_missing: return "the WebView2 Runtime was not found";
        case shell_error::profile_folder:
            return "a folder of the webview's profile could not be made (another file is in its place, or its "
                   "parent cannot be written)";
        case shell_error::cache_full: return "the file system of the user's cache folder is full";
    }
    // Reached only by a value outside the enumeration; with no default label, compilers can warn
    // when a new enumerator has no text.
    return "unknown error";
}

// One write per report where it fits in memory, so that reports of two processes sharing the
// stream do not interleave within a line.
std::optional<std::string> new_run_key() {
    // Each 64-bit draw becomes 16 digits, zero-padded so that the key is 32 characters long
    // whatever the values: 0x2a gives 000000000000002a. One failed draw discards the whole key, so
    // a half-random one is never returned.
    std::string key;
    for (int i = 0; i < 2; ++i) {
        const auto value = os::secure_random_u64();
        if (!value) return std::nullopt;
        // Sixteen digits and the terminating null.
        std::array<char, 17> text{};
        std::snprintf(text.data(), text.size(), "%016llx", static_cast<unsigned long long>(*value));
        key += text.data();
    }
    return key;
}

void write_report(std::string_view line) noexcept {
    try {
        os::write_standard_error(std::string(line) + '\n');
    } catch (...) {
        // Joining line and newline can run out of memory; the fallback writes the two separately
        // and builds no string.
        os::write_standard_error(line);
        os::write_standard_error("\n");
    }
}

bool run_setup_step(const setup_step& step, app_handle& app) noexcept {
    // Starts out as success, so an empty step passes.
    tl::expected<void, setup_failure> result;
    try {
        if (step) result = step(app);
    } catch (const std::exception& e) {
        // An exception counts as an ordinary error, not a fatal one, so its text gets the setup
        // prefix.
        result = tl::unexpected(setup_failure{setup_failure::kind::error, e.what()});
    } catch (...) {
        result = tl::unexpected(setup_failure{setup_failure::kind::error, "unknown error"});
    }
    if (result) return true;
    try {
        // A fatal programming error is reported with its own fixed message alone.
        if (result.error().what == setup_failure::kind::fatal)
            write_report(result.error().text);
        else
            write_report(std::string(k_setup_failure_prefix) + result.error().text);
    } catch (...) {
        // Only building the joined text can throw here, as write_report is noexcept; the bare
        // prefix still tells that setup failed.
        write_report(k_setup_failure_prefix);
    }
    return false;
}

window_builder::window_builder(std::string label, url::url_record external_address) {
    m_settings.label = std::move(label);
    m_settings.address = std::move(external_address);
}

window_builder& window_builder::title(std::string text) {
    m_settings.title = std::move(text);
    return *this;
}

window_builder& window_builder::user_agent(std::string text) {
    m_settings.user_agent = std::move(text);
    return *this;
}

window_builder& window_builder::inner_size(double width, double height) {
    m_settings.inner_size = logical_size{width, height};
    return *this;
}

window_builder& window_builder::min_inner_size(double width, double height) {
    m_settings.min_inner_size = logical_size{width, height};
    return *this;
}

window_builder& window_builder::resizable(bool on) {
    m_settings.resizable = on;
    return *this;
}

window_builder& window_builder::maximized(bool on) {
    m_settings.maximized = on;
    return *this;
}

window_builder& window_builder::transparent(bool on) {
    m_settings.transparent = on;
    return *this;
}

// Adds to the list where the other setters replace, so repeated calls keep their scripts in call
// order.
window_builder& window_builder::initialization_script(std::string source, bool main_frame_only) {
    m_settings.initialization_scripts.push_back({std::move(source), main_frame_only});
    return *this;
}

window_builder& window_builder::on_navigation(navigation_callback callback) {
    m_settings.on_navigation = callback;
    return *this;
}

window_builder& window_builder::on_new_window(new_window_callback callback) {
    m_settings.on_new_window = callback;
    return *this;
}

window_builder& window_builder::backdrop_effects(std::vector<backdrop_effect> effects) {
    m_settings.backdrop_effects = std::move(effects);
    return *this;
}

// dispatch_command answers an empty handler with "not found".
app_builder& app_builder::invoke_handler(command_handler handler) {
    m_handler = std::move(handler);
    return *this;
}

app_builder& app_builder::command_time_bound(std::chrono::milliseconds bound) {
    m_time_bound = bound;
    return *this;
}

app_builder& app_builder::setup(setup_step step) {
    m_setup = std::move(step);
    return *this;
}

bool is_local_origin(const url::url_record& address) noexcept {
    return address.scheme == k_local_scheme && address.host == k_local_host && !address.port &&
           address.username.empty() && address.password.empty();
}

}  // namespace varn::shell
