// A program on the webview window shell whose setup step does what its one argument says, so that
// the backend's handling of the setup step can be watched from outside: "error" and "fatal" fail
// the step, "throw" throws from it, "none" succeeds without opening a window. The step reports
// each time it runs. "open:allow" and "open:deny" open a window titled "opener" whose page is one
// link to a new window, and whose new-window callback answers allow or deny. On Windows, "mta"
// makes the thread's COM apartment multi-threaded before the application is built, which the
// webview cannot live in, so that building the application fails.
#if defined(_WIN32)
#include <objbase.h>
#endif

#include <stdexcept>
#include <string>

#include "app_config.hpp"
#include "shell.hpp"
#include "url.hpp"

int main(int argc, char** argv) {
    using namespace varn;
    const std::string mode = argc > 1 ? argv[1] : "";
    shell::app_builder builder;
    builder.setup([mode](shell::app_handle& app) -> tl::expected<void, shell::setup_failure> {
        shell::write_report("setup step ran");
        if (mode == "error")
            return tl::unexpected(shell::setup_failure{shell::setup_failure::kind::error, "the step failed"});
        if (mode == "fatal")
            return tl::unexpected(
                shell::setup_failure{shell::setup_failure::kind::fatal, "static QELO URL must be valid"});
        if (mode == "throw") throw std::runtime_error("thrown from the step");
        if (mode == "open:allow" || mode == "open:deny") {
            auto page = url::parse(
                "data:text/html,<body style='margin:0'><a href='about:blank' target='_blank' "
                "style='display:block;width:100vw;height:100vh'>open</a></body>");
            shell::window_builder window("main", std::move(*page));
            window.title("opener").inner_size(400, 300);
            window.on_navigation([](const url::url_record&) noexcept { return shell::navigation_decision::allow; });
            if (mode == "open:allow")
                window.on_new_window([](std::string_view, const shell::window_features&) noexcept {
                    return shell::new_window_decision::allow;
                });
            else
                window.on_new_window([](std::string_view, const shell::window_features&) noexcept {
                    return shell::new_window_decision::deny;
                });
            if (auto built = app.build_window(std::move(window)); !built)
                return tl::unexpected(shell::setup_failure{shell::setup_failure::kind::error, "no window"});
        }
        return {};
    });
#if defined(_WIN32)
    if (mode == "mta") (void)CoInitializeEx(nullptr, COINIT_MULTITHREADED);
#endif
    auto app = shell::build_application(std::move(builder), config::build_app_config().value());
    if (!app) {
        shell::write_report(std::string(shell::k_start_failure_prefix) + std::string(shell::describe(app.error())));
        return shell::k_fatal_exit_code;
    }
    return (*app)->run();
}
