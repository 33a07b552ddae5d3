#include "lib/run.hpp"

#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "config/app_config.hpp"
#include "lib/config_thread.hpp"
#include "lib/main_window.hpp"
#include "lib/page_commands.hpp"
#include "shell/shell.hpp"

namespace varn {
namespace {

constexpr int k_fatal_exit = 101;

struct config_slot {
    std::optional<config::app_config> config;
};

// The configuration thread's body. A failure here ends the process at once: nothing built so
// far is in a state worth cleaning up, and no exception may leave a thread's start routine.
void build_config_on_thread(void* slot) noexcept {
    try {
        static_cast<config_slot*>(slot)->config.emplace(config::build_app_config());
    } catch (const std::exception& e) {
        shell::write_report(std::string("thread 'configuration' failed: ") + e.what());
        shell::write_report("building the generated configuration failed");
        std::_Exit(k_fatal_exit);
    } catch (...) {
        shell::write_report("thread 'configuration' failed");
        shell::write_report("building the generated configuration failed");
        std::_Exit(k_fatal_exit);
    }
}

int start() {
    shell::app_builder builder;
    builder.invoke_handler(handle_page_command);
    builder.setup(create_main_window);

    config_slot slot;
    if (!run_on_thread_with_stack(k_configuration_stack_size, build_config_on_thread, &slot)) {
        shell::write_report("unable to create thread with 8MiB stack");
        return k_fatal_exit;
    }

    auto app = shell::build_application(std::move(builder), std::move(*slot.config));
    if (!app) {
        shell::write_report(std::string(shell::k_start_failure_prefix) + std::string(shell::describe(app.error())));
        return k_fatal_exit;
    }
    return (*app)->run();
}

}  // namespace

void run() { std::exit(start()); }

}  // namespace varn
