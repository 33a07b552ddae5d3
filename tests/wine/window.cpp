// A GUI program under the Wine harness: it opens a window, lets Wine map it, and checks that the
// window is visible on a display of the expected size. It fails when the Wine session has no
// display (Wine then refuses to create the window), so it guards the harness's display handling.
#include <windows.h>

#include <cstdio>

int main() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"VarnWineHarnessWindow";
    if (RegisterClassW(&wc) == 0) {
        std::printf("RegisterClassW failed: %lu\n", GetLastError());
        return 2;
    }
    HWND window = CreateWindowExW(0, wc.lpszClassName, L"Wine harness", WS_OVERLAPPEDWINDOW, 10, 10, 320, 200, nullptr,
                                  nullptr, wc.hInstance, nullptr);
    if (window == nullptr) {
        std::printf("CreateWindowExW failed: %lu (no display in the Wine session?)\n", GetLastError());
        return 3;
    }
    ShowWindow(window, SW_SHOW);
    // Pump messages for a moment so that the window is really mapped, not only marked visible.
    const ULONGLONG end = GetTickCount64() + 300;
    MSG message;
    while (GetTickCount64() < end) {
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            DispatchMessageW(&message);
        }
        Sleep(10);
    }
    RECT r{};
    GetWindowRect(window, &r);
    const int width = GetSystemMetrics(SM_CXSCREEN);
    const int height = GetSystemMetrics(SM_CYSCREEN);
    std::printf("visible=%d window=%ldx%ld screen=%dx%d\n", IsWindowVisible(window) ? 1 : 0, r.right - r.left,
                r.bottom - r.top, width, height);
    const bool ok = IsWindowVisible(window) && r.right - r.left == 320 && width == 1280 && height == 1024;
    DestroyWindow(window);
    return ok ? 0 : 1;
}
