// The start-up steps that run() takes before the backend: the configuration, built on a thread
// of its own with a stack of exactly 8 MiB.
#pragma once

#include <cstddef>
#include <cstdint>

#include <tl/expected.hpp>

#include "app_config.hpp"

namespace varn {

inline constexpr std::size_t k_configuration_stack_size = 8 * 1024 * 1024;
inline constexpr std::string_view k_thread_failure_report = "unable to create thread with 8MiB stack";

enum class startup_error : std::uint8_t { configuration_thread };

using config_builder = tl::expected<config::app_config, config::config_error> (*)();

// Runs build on the configuration thread and waits for it. A configuration that fails to build
// ends the process from that thread at once, with no clean-up, after its report and the line
// saying that building the generated configuration failed (exit code 101). The error: the
// thread could not be created, and nothing has been built.
[[nodiscard]] tl::expected<config::app_config, startup_error> build_configuration(
    config_builder build = config::build_app_config);

}  // namespace varn
