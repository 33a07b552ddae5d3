/*
 * Starts a pthread with the requested stack size and joins it before returning, so the call is
 * synchronous.
 */
#include "thread_with_stack.hpp"

#include <pthread.h>

namespace varn::os {
namespace {

// A pthread start routine takes one pointer, so the function and its argument travel together.
struct thread_start {
    void (*body)(void*) noexcept;
    void* context;
};

extern "C" void* thread_trampoline(void* start) noexcept {
    const auto* s = static_cast<const thread_start*>(start);
    s->body(s->context);
    return nullptr;
}

}  // namespace

bool run_on_thread_with_stack(std::size_t stack_size, void (*body)(void*) noexcept, void* context) noexcept {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    thread_start start{body, context};
    pthread_t thread;
    const bool started = pthread_attr_setstacksize(&attributes, stack_size) == 0 &&
                         pthread_create(&thread, &attributes, thread_trampoline, &start) == 0;
    pthread_attr_destroy(&attributes);
    if (!started) return false;
    // The new thread reads start from this stack frame, which must therefore outlive it.
    pthread_join(thread, nullptr);
    return true;
}

}  // namespace varn::os
