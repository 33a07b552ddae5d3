#include "run.hpp"

#include <cstdlib>
#include <string>

#include "main_window.hpp"
#include "page_commands.hpp"
#include "shell.hpp"
#include "startup.hpp"

namespace varn {
namespace {

int start() {
    shell::app_builder builder;
    builder.invoke_handler(handle_page_command);
    builder.command_time_bound(page_command_time_bound());
    builder.setup(create_main_window);

    auto configuration = build_configuration();
    if (!configuration) {
        shell::write_report(k_thread_failure_report);
        return shell::k_fatal_exit_code;
    }

    auto app = shell::build_application(std::move(builder), std::move(*configuration));
    if (!app) {
        shell::write_report(std::string(shell::k_start_failure_prefix) + std::string(shell::describe(app.error())));
        return shell::k_fatal_exit_code;
    }
    return (*app)->run();
}

}  // namespace

void run() { std::exit(start()); }

}  // namespace varn
