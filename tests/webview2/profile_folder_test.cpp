// The webview's profile folder on Windows, as the system names the local application data folder.
#include <gtest/gtest.h>

#include <string>

#include "profile_folder.hpp"

namespace {

TEST(profile_folder, is_the_identifier_inside_local_application_data) {
    const auto folder = varn::win32::profile_folder("example.varn.qelo.dev");
    ASSERT_TRUE(folder.has_value());
    const std::wstring suffix = L"\\AppData\\Local\\example.varn.qelo.dev";
    ASSERT_GT(folder->size(), suffix.size());
    EXPECT_EQ(folder->substr(folder->size() - suffix.size()), suffix);
    EXPECT_EQ(folder->substr(1, 2), L":\\");  // a drive's absolute path
}

TEST(profile_folder, needs_an_identifier_that_is_text) {
    EXPECT_FALSE(varn::win32::profile_folder("").has_value());
    EXPECT_FALSE(varn::win32::profile_folder("bad\xFF").has_value());
}

}  // namespace
