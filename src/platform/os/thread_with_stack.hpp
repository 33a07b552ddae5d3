// A thread with a stack of a size set explicitly (std::thread cannot), so that work that needs a
// deep stack never depends on the main thread's.
#pragma once

#include <cstddef>

namespace varn::os {

// Runs body(context) on a new thread with a stack of stack_size bytes and waits for it to end.
// False when the thread cannot be created; body then has not run.
[[nodiscard]] bool run_on_thread_with_stack(std::size_t stack_size, void (*body)(void*) noexcept,
                                            void* context) noexcept;

}  // namespace varn::os
