/*
 * Joins the user's local application-data folder and the identifier into a path, and separately
 * tests what stands at a path; neither step creates a folder.
 */
#include "profile_folder.hpp"

#include <memory>

#include "wide_text.hpp"
#include "windows_api.hpp"

// shlobj.h needs the declarations of windows.h.
#include <knownfolders.h>
#include <shlobj.h>

namespace varn::win32 {
namespace {

struct co_task_free {
    void operator()(wchar_t* p) const noexcept { CoTaskMemFree(p); }
};

}  // namespace

std::optional<std::wstring> profile_folder(std::string_view identifier) {
    const auto name = widen(identifier);
    // An empty name would yield the application-data folder itself, shared with other programs.
    if (!name || name->empty()) return std::nullopt;
    wchar_t* raw = nullptr;
    const HRESULT found = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &raw);
    // Owned before the result is checked, because the caller must free this buffer even when the
    // call fails.
    const std::unique_ptr<wchar_t, co_task_free> local(raw);
    if (FAILED(found) || !local) return std::nullopt;
    return std::wstring(local.get()) + L"\\" + *name;
}

bool is_usable_profile_folder(const std::wstring& folder) noexcept {
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    return attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace varn::win32
