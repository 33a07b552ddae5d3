// Where the webview keeps its profile (cookies, web storage, cache): the folder named by the
// application identifier inside the user's local application-data folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varn::win32 {

// nullopt when Windows names no local application-data folder or the identifier is not text.
[[nodiscard]] std::optional<std::wstring> profile_folder(std::string_view identifier);

// Whether WebView2 can keep its profile at this path: a folder, or nothing yet (WebView2 makes
// it). Another file in its place is not.
[[nodiscard]] bool is_usable_profile_folder(const std::wstring& folder) noexcept;

}  // namespace varn::win32
