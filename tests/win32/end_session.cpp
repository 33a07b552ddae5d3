// What Windows sends a program's windows when the session ends or Restart Manager closes the
// program for an update: WM_QUERYENDSESSION, then WM_ENDSESSION with its answer. Sent to the
// shell's window (found by its class) from another process of the same session, as Windows does.
//
//   varn-end-session closeapp|logoff
//
// Prints "query N" (the window's answer) and "ended" once WM_ENDSESSION has returned; exits 2
// when there is no window of the shell's, 3 when the window does not answer within 5 seconds.
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) return 2;
    const LPARAM reason = std::wcscmp(argv[1], L"closeapp") == 0 ? ENDSESSION_CLOSEAPP : ENDSESSION_LOGOFF;
    HWND window = FindWindowW(L"VarnQeloDesktopWindow", nullptr);
    if (window == nullptr) {
        std::puts("no window");
        return 2;
    }
    DWORD_PTR answer = 0;
    if (SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, reason, SMTO_ABORTIFHUNG, 5000, &answer) == 0) {
        std::puts("no answer");
        return 3;
    }
    std::printf("query %d\n", static_cast<int>(answer));
    std::fflush(stdout);
    DWORD_PTR ignored = 0;
    if (SendMessageTimeoutW(window, WM_ENDSESSION, answer != 0 ? TRUE : FALSE, reason, SMTO_ABORTIFHUNG, 5000,
                            &ignored) == 0) {
        std::puts("no answer");
        return 3;
    }
    std::puts("ended");
    return 0;
}
