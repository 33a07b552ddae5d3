// A stand-in for Microsoft's Evergreen WebView2 bootstrapper, for the installer's tests only (no
// real bootstrapper may run here, and the real one is signed by Microsoft, which a test cannot
// be): it appends its command line to the file named by its one compiled-in path, so that the test
// sees whether and how the installer ran it, and ends with exit code 0.
#include <windows.h>

#include <cwchar>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    const HANDLE file = CreateFileW(L"C:\\varn-standin-bootstrapper.txt", FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 1;
    const wchar_t* line = GetCommandLineW();
    DWORD written = 0;
    WriteFile(file, line, static_cast<DWORD>(std::wcslen(line) * sizeof(wchar_t)), &written, nullptr);
    WriteFile(file, L"\n", sizeof(wchar_t), &written, nullptr);
    CloseHandle(file);
    return 0;
}
