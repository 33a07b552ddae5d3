#include "startup.hpp"

#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "shell.hpp"
#include "thread_with_stack.hpp"

namespace varn {
namespace {

struct config_slot {
    config_builder build;
    std::optional<config::app_config> config;
};

[[noreturn]] void fail_on_thread(std::string_view report) noexcept {
    shell::write_report(std::string("thread 'configuration' failed: ").append(report));
    shell::write_report("building the generated configuration failed");
    std::_Exit(shell::k_fatal_exit_code);
}

// The configuration thread's body. A failure here ends the process at once: nothing built so
// far is in a state worth cleaning up, and no exception may leave a thread's start routine.
void build_on_thread(void* context) noexcept {
    auto* slot = static_cast<config_slot*>(context);
    try {
        auto built = slot->build();
        if (!built) fail_on_thread(config::describe(built.error()));
        slot->config.emplace(std::move(*built));
    } catch (const std::exception& e) {
        fail_on_thread(e.what());
    } catch (...) {
        fail_on_thread("unknown error");
    }
}

}  // namespace

tl::expected<config::app_config, startup_error> build_configuration(config_builder build) {
    config_slot slot{build, std::nullopt};
    if (!os::run_on_thread_with_stack(k_configuration_stack_size, build_on_thread, &slot))
        return tl::unexpected(startup_error::configuration_thread);
    return std::move(*slot.config);
}

}  // namespace varn
