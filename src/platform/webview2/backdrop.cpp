#include "backdrop.hpp"

#include <dwmapi.h>

namespace varn::win32 {
namespace {

// Windows 11 build 22523 introduced the system backdrop attribute; 1809 (17763) is the first
// build whose accent policy draws acrylic.
constexpr DWORD k_system_backdrop_build = 22523;
constexpr DWORD k_acrylic_accent_build = 17763;

constexpr DWORD k_dwmwa_systembackdrop_type = 38;
constexpr int k_dwmsbt_transientwindow = 3;

// The accent policy taken by user32's SetWindowCompositionAttribute, which has no SDK header.
constexpr int k_wca_accent_policy = 19;
constexpr int k_accent_enable_acrylicblurbehind = 4;
struct accent_policy {
    int accent_state;
    int accent_flags;
    DWORD gradient_color;
    int animation_id;
};
struct composition_data {
    int attribute;
    void* data;
    SIZE_T size;
};
using set_composition_fn = BOOL(WINAPI*)(HWND, composition_data*);

struct os_version {
    ULONG size;
    ULONG major;
    ULONG minor;
    ULONG build;
    ULONG platform;
    WCHAR service_pack[128];
};
using rtl_get_version_fn = LONG(WINAPI*)(os_version*);

// The real build number: GetVersionEx is subject to manifest-based version lies.
DWORD windows_build() noexcept {
    const auto get = find_function<rtl_get_version_fn>(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion");
    os_version v{};
    v.size = sizeof v;
    return get != nullptr && get(&v) == 0 ? v.build : 0;
}

}  // namespace

bool apply_acrylic_backdrop(HWND hwnd) noexcept {
    const DWORD build = windows_build();
    if (build >= k_system_backdrop_build) {
        const int type = k_dwmsbt_transientwindow;
        return SUCCEEDED(DwmSetWindowAttribute(hwnd, k_dwmwa_systembackdrop_type, &type, sizeof type));
    }
    if (build >= k_acrylic_accent_build) {
        const auto set =
            find_function<set_composition_fn>(GetModuleHandleW(L"user32.dll"), "SetWindowCompositionAttribute");
        if (set == nullptr) return false;
        accent_policy policy{k_accent_enable_acrylicblurbehind, 0, 0, 0};
        composition_data data{k_wca_accent_policy, &policy, sizeof policy};
        return set(hwnd, &data) != FALSE;
    }
    return false;
}

}  // namespace varn::win32
