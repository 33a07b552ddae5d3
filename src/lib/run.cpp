#include "lib/run.hpp"

#include <pthread.h>

#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "config/app_config.hpp"
#include "lib/main_window.hpp"
#include "lib/page_commands.hpp"
#include "shell/shell.hpp"

namespace varn {
namespace {

constexpr std::size_t k_config_stack_size = 8 * 1024 * 1024;
constexpr int k_fatal_exit = 101;

struct config_slot {
    std::optional<config::app_config> config;
};

// The configuration thread's body. A failure here ends the process at once: nothing built so
// far is in a state worth cleaning up, and no exception may leave a thread's start routine.
extern "C" void* build_config_on_thread(void* slot) noexcept {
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
    return nullptr;
}

// Builds the configuration on its own thread with an 8 MiB stack and waits for it to end.
std::optional<config::app_config> build_config_with_large_stack() {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return std::nullopt;
    config_slot slot;
    pthread_t thread;
    const bool started = pthread_attr_setstacksize(&attributes, k_config_stack_size) == 0 &&
                         pthread_create(&thread, &attributes, build_config_on_thread, &slot) == 0;
    pthread_attr_destroy(&attributes);
    if (!started) return std::nullopt;
    pthread_join(thread, nullptr);
    return std::move(slot.config);
}

int start() {
    shell::app_builder builder;
    builder.invoke_handler(handle_page_command);
    builder.setup(create_main_window);

    auto configuration = build_config_with_large_stack();
    if (!configuration) {
        shell::write_report("unable to create thread with 8MiB stack");
        return k_fatal_exit;
    }

    auto app = shell::build_application(std::move(builder), std::move(*configuration));
    if (!app) {
        shell::write_report(std::string(shell::k_start_failure_prefix) + std::string(shell::describe(app.error())));
        return k_fatal_exit;
    }
    return (*app)->run();
}

}  // namespace

void run() { std::exit(start()); }

}  // namespace varn
