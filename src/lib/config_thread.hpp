// The thread on which startup builds the configuration: its own stack size, set explicitly
// (std::thread cannot), so that building the configuration never depends on the main thread's.
#pragma once

#include <cstddef>

namespace varn {

inline constexpr std::size_t k_configuration_stack_size = 8 * 1024 * 1024;

// Runs body(context) on a new thread with a stack of stack_size bytes and waits for it to end.
// False when the thread cannot be created; body then has not run.
[[nodiscard]] bool run_on_thread_with_stack(std::size_t stack_size, void (*body)(void*) noexcept, void* context) noexcept;

}  // namespace varn
