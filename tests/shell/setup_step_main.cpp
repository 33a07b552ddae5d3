// A program on the webview window shell whose setup step does what its one argument says, so that
// the backend's handling of the setup step can be watched from outside: "error" and "fatal" fail
// the step, "throw" throws from it, "none" succeeds without opening a window. The step reports
// each time it runs.
#include <stdexcept>
#include <string>

#include "app_config.hpp"
#include "shell.hpp"

int main(int argc, char** argv) {
    using namespace varn;
    const std::string mode = argc > 1 ? argv[1] : "";
    shell::app_builder builder;
    builder.setup([mode](shell::app_handle&) -> tl::expected<void, shell::setup_failure> {
        shell::write_report("setup step ran");
        if (mode == "error") return tl::unexpected(shell::setup_failure{shell::setup_failure::kind::error, "the step failed"});
        if (mode == "fatal") return tl::unexpected(shell::setup_failure{shell::setup_failure::kind::fatal, "static QELO URL must be valid"});
        if (mode == "throw") throw std::runtime_error("thrown from the step");
        return {};
    });
    auto app = shell::build_application(std::move(builder), config::build_app_config().value());
    if (!app) {
        shell::write_report(std::string(shell::k_start_failure_prefix) + std::string(shell::describe(app.error())));
        return 101;
    }
    return (*app)->run();
}
