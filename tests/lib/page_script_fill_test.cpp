/*
 * Fills the page script's four placeholders with given values and compares the text, first on
 * short strings and then on the stored script.
 */
#include <gtest/gtest.h>

#include "page_script.hpp"

namespace {

TEST(page_script_fill, every_occurrence_in_order) {
    const std::string filled = varn::fill_page_script(
        "'__VARN_PLATFORM__' '__VARN_BACKDROP__' '__VARN_CHANNEL__' '__VARN_VERSION__' x === '__VARN_CHANNEL__'",
        "linux", "native", "dev", "0.3.2");
    EXPECT_EQ(filled, "'linux' 'native' 'dev' '0.3.2' x === 'dev'");
}

// In the first call the platform becomes "__VARN_CHANNEL__", and the later channel step turns that
// into "dev".
TEST(page_script_fill, replacements_apply_in_sequence_and_terminate) {
    // Each replacement runs over the text left by the previous one; a value that holds its own
    // placeholder is not replaced again.
    EXPECT_EQ(varn::fill_page_script("__VARN_PLATFORM__", "__VARN_CHANNEL__", "", "dev", ""), "dev");
    // The search has to continue behind the inserted value; starting over would find the same
    // placeholder forever.
    EXPECT_EQ(varn::fill_page_script("__VARN_CHANNEL__", "", "", "__VARN_CHANNEL__", ""), "__VARN_CHANNEL__");
}

TEST(page_script_fill, stored_script_has_no_placeholder_left_after_filling) {
    // Uses the real script, so a placeholder missed there fails here.
    const std::string filled = varn::fill_page_script(varn::page_script_source(), "linux", "native", "dev", "0.3.2");
    EXPECT_EQ(filled.find("__VARN_PLATFORM__"), std::string::npos);
    EXPECT_EQ(filled.find("__VARN_BACKDROP__"), std::string::npos);
    EXPECT_EQ(filled.find("__VARN_CHANNEL__"), std::string::npos);
    EXPECT_EQ(filled.find("__VARN_VERSION__"), std::string::npos);
}

}  // namespace
