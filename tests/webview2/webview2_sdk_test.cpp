// The WebView2 SDK as MinGW compiles it, and Microsoft's loader as this program loads it. This
// file is compiled with -Werror, so that its build proves the shims: WebView2.h finds
// <EventToken.h>, and __uuidof knows the SDK's interfaces. Under Wine, which has no WebView2
// Runtime, the real loader beside the test program is loaded and answers that no runtime exists.
#include <gtest/gtest.h>

#include <string>

#include "webview2_loader.hpp"
#include "webview2_sdk.hpp"

namespace {

// The identifier as the SDK's header states it, read by Windows' own parser.
IID iid_from_text(const wchar_t* text) {
    IID iid{};
    EXPECT_EQ(IIDFromString(text, &iid), S_OK) << "not an identifier";
    return iid;
}

TEST(webview2_sdk, uuidof_gives_the_headers_identifiers) {
    EXPECT_TRUE(IsEqualIID(__uuidof(ICoreWebView2), iid_from_text(L"{76eceacb-0462-4d94-ac83-423a6793775e}")));
    EXPECT_TRUE(
        IsEqualIID(__uuidof(ICoreWebView2Environment), iid_from_text(L"{b96d755e-0319-4e92-a296-23436f46a1fc}")));
    EXPECT_FALSE(IsEqualIID(__uuidof(ICoreWebView2), __uuidof(ICoreWebView2Environment)));
}

TEST(webview2_loader, loads_from_the_executable_folder_and_finds_no_runtime_under_wine) {
    auto loader = varn::win32::webview2_loader::load();
    ASSERT_TRUE(loader.has_value()) << "WebView2Loader.dll beside the test program was not loaded";
    auto version = loader->runtime_version();
    ASSERT_FALSE(version.has_value()) << "a WebView2 Runtime " << *version << " was found";
    EXPECT_EQ(version.error(), varn::win32::loader_error::runtime_missing);
    auto found = varn::win32::find_webview2_runtime();
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error(), varn::win32::loader_error::runtime_missing);
}

}  // namespace
