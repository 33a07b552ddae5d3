#include "thread_with_stack.hpp"

#include "windows_api.hpp"

namespace varn::os {
namespace {

struct thread_start {
    void (*body)(void*) noexcept;
    void* context;
};

DWORD WINAPI thread_trampoline(LPVOID start) noexcept {
    const auto* s = static_cast<const thread_start*>(start);
    s->body(s->context);
    return 0;
}

}  // namespace

// The size is the thread's reserved stack, not just its first commit, so the thread gets as
// much stack as asked for whatever the executable's default says.
bool run_on_thread_with_stack(std::size_t stack_size, void (*body)(void*) noexcept, void* context) noexcept {
    thread_start start{body, context};
    HANDLE thread =
        CreateThread(nullptr, stack_size, thread_trampoline, &start, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!thread) return false;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return true;
}

}  // namespace varn::os
