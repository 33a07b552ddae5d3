// A stand-in for Microsoft's Evergreen WebView2 bootstrapper and standalone installer, for the
// installer's tests only (no real one may run here, and the real ones are signed by Microsoft,
// which a test cannot be): it appends two lines to the file named by its one compiled-in path,
// its command line and the access list of the folder it was started from (as SDDL), so that the
// test sees whether, how and from where the installer ran it, and ends with exit code 0.
#include <windows.h>
// After <windows.h>.
#include <aclapi.h>
#include <sddl.h>

#include <cwchar>
#include <string>

namespace {

// The access list of the folder that holds this program; empty when it cannot be read.
std::wstring folder_access() {
    wchar_t path[MAX_PATH + 1] = {};
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return {};
    if (wchar_t* slash = std::wcsrchr(path, L'\\')) *slash = L'\0';
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(path, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr,
                              &descriptor) != ERROR_SUCCESS) {
        return {};
    }
    wchar_t* text = nullptr;
    std::wstring access;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                             &text, nullptr)) {
        access = text;
        LocalFree(text);
    }
    LocalFree(descriptor);
    return access;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    const HANDLE file = CreateFileW(L"C:\\varn-standin-bootstrapper.txt", FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 1;
    const std::wstring lines = std::wstring(GetCommandLineW()) + L"\nfolder access: " + folder_access() + L"\n";
    DWORD written = 0;
    WriteFile(file, lines.data(), static_cast<DWORD>(lines.size() * sizeof(wchar_t)), &written, nullptr);
    CloseHandle(file);
    return 0;
}
