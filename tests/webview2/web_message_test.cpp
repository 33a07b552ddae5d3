// A web message's text: converted to UTF-8 when it can be a call, and a longer one refused as it
// is, before any conversion, since a page may post hundreds of megabytes from any frame.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

#include "page_message.hpp"
#include "web_message.hpp"

namespace {

// What this program allocates while counting is on: the test's one way to see whether a refused
// message was converted first.
std::atomic<bool> g_counting{false};
std::atomic<std::size_t> g_allocated{0};

}  // namespace

// The replacements take their memory from malloc and give it back to free, a matching pair that
// GCC cannot see through the replaced operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    if (g_counting.load()) g_allocated += size;
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
#pragma GCC diagnostic pop

namespace varn::win32 {
namespace {

std::size_t allocated_by(const std::wstring& message, std::optional<std::string>& text) {
    g_allocated = 0;
    g_counting = true;
    text = web_message_text(message.c_str());
    g_counting = false;
    return g_allocated.load();
}

TEST(web_message, a_message_at_the_bound_is_converted) {
    const std::wstring message(shell::max_page_message_size(), L'a');
    std::optional<std::string> text;
    allocated_by(message, text);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, std::string(shell::max_page_message_size(), 'a'));
}

TEST(web_message, a_longer_message_is_refused_before_its_conversion) {
    const std::wstring message(shell::max_page_message_size() + 1, L'a');
    std::optional<std::string> text;
    EXPECT_EQ(allocated_by(message, text), 0U);
    EXPECT_FALSE(text);
}

TEST(web_message, text_that_is_not_well_formed_is_refused) {
    const std::wstring lone_surrogate{L'{', static_cast<wchar_t>(0xD800), L'}'};
    EXPECT_FALSE(web_message_text(lone_surrogate.c_str()));
    EXPECT_FALSE(web_message_text(nullptr));
    EXPECT_EQ(web_message_text(L"\u00e9"), std::string("\xC3\xA9"));
}

}  // namespace
}  // namespace varn::win32
