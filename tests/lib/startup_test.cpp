// The configuration thread: the stack it gets, the failure to create it, and a configuration that
// fails to build on it.
#include <gtest/gtest.h>

#include <cstddef>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

#include "build_config.hpp"
#include "shell.hpp"
#include "startup.hpp"
#include "thread_with_stack.hpp"

namespace varn {
namespace {

using os::run_on_thread_with_stack;

struct observed {
    std::size_t stack_size = 0;
    bool other_thread = false;
    std::thread::id caller{};
};

// The stack the calling thread has: its reservation on Windows, its size on Linux.
std::size_t own_stack_size() noexcept {
#if defined(_WIN32)
    ULONG_PTR low = 0, high = 0;
    GetCurrentThreadStackLimits(&low, &high);
    return static_cast<std::size_t>(high - low);
#else
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
    std::size_t size = 0;
    pthread_attr_getstacksize(&attributes, &size);
    pthread_attr_destroy(&attributes);
    return size;
#endif
}

void observe(void* context) noexcept {
    auto* seen = static_cast<observed*>(context);
    seen->stack_size = own_stack_size();
    seen->other_thread = std::this_thread::get_id() != seen->caller;
}

TEST(configuration_thread, has_exactly_eight_mebibytes_of_stack) {
    EXPECT_EQ(k_configuration_stack_size, 8u * 1024 * 1024);
    observed seen;
    seen.caller = std::this_thread::get_id();
    ASSERT_TRUE(run_on_thread_with_stack(k_configuration_stack_size, observe, &seen));
    EXPECT_TRUE(seen.other_thread);
    EXPECT_EQ(seen.stack_size, 8u * 1024 * 1024);
}

TEST(configuration_thread, that_cannot_be_created_is_reported_and_body_does_not_run) {
    observed seen;
    // No machine gives a thread a stack of half the address space.
    EXPECT_FALSE(run_on_thread_with_stack(std::size_t{1} << 62, observe, &seen));
    EXPECT_EQ(seen.stack_size, 0u);
#if !defined(_WIN32)
    // Smaller than the system's minimum: refused by the attributes. (Windows rounds a small
    // reservation up instead.)
    EXPECT_FALSE(run_on_thread_with_stack(1, observe, &seen));
    EXPECT_EQ(seen.stack_size, 0u);
#endif
}

TEST(configuration_thread, builds_the_configuration) {
    const auto built = build_configuration();
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(built->version(), build::k_version);
}

tl::expected<config::app_config, config::config_error> broken_version() { return config::build_app_config("0.3"); }

// The process ends from the configuration thread at once, with the thread's report and the line
// that names the failed step; nothing after it runs.
TEST(configuration_thread_death, a_configuration_that_fails_ends_the_process_with_101) {
    EXPECT_EXIT(
        {
            (void)build_configuration(broken_version);
            shell::write_report("still running");
        },
        ::testing::ExitedWithCode(shell::k_fatal_exit_code),
        "thread 'configuration' failed: the version is not a semantic version\nbuilding the generated configuration "
        "failed\n$");
}

}  // namespace
}  // namespace varn
