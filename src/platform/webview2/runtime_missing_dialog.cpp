#include "runtime_missing_dialog.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "wide_text.hpp"
#include "windows_api.hpp"

// These need the declarations of windows.h.
#include <commctrl.h>
#include <shellapi.h>

namespace varn::win32 {
namespace {

constexpr std::string_view k_title = "Error";
constexpr std::string_view k_download_page = "https://developer.microsoft.com/microsoft-edge/webview2/";
constexpr std::string_view k_text_before_link =
    "The Microsoft Edge WebView2 Runtime was not found on this computer, and this program needs it to "
    "show its window.\n\n"
    "Please install it, or download it from Microsoft's WebView2 page: ";
constexpr std::string_view k_text_after_link =
    "\n\nIf it is installed for another user account, it may not be available for this one.";

// The dialog's text, with the download page as its one link.
std::string dialog_text() {
    std::string text(k_text_before_link);
    text.append("<a href=\"").append(k_download_page).append("\">").append(k_download_page).append("</a>");
    text.append(k_text_after_link);
    return text;
}

// Security: the link opened is always the download page named above, whatever the dialog reports
// as clicked, so that nothing but this program's own constant decides what is launched.
HRESULT CALLBACK on_dialog_event(HWND, UINT notification, WPARAM, LPARAM, LONG_PTR reference) noexcept {
    if (notification == TDN_HYPERLINK_CLICKED && reference != 0) {
        const auto* page = reinterpret_cast<const std::wstring*>(reference);
        ShellExecuteW(nullptr, L"open", page->c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    }
    return S_OK;
}

}  // namespace

void show_runtime_missing_dialog() noexcept {
    try {
        const std::optional<std::wstring> title = widen(k_title);
        const std::optional<std::wstring> text = widen(dialog_text());
        const std::optional<std::wstring> page = widen(k_download_page);
        if (!title || !text || !page) return;
        TASKDIALOGCONFIG dialog{};
        dialog.cbSize = sizeof(dialog);
        dialog.hwndParent = nullptr;
        // Escape and the close button close it as OK does; the text's link is live.
        dialog.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_ENABLE_HYPERLINKS;
        dialog.dwCommonButtons = TDCBF_OK_BUTTON;
        dialog.pszWindowTitle = title->c_str();
        dialog.pszMainIcon = TD_ERROR_ICON;
        dialog.pszContent = text->c_str();
        dialog.pfCallback = on_dialog_event;
        dialog.lpCallbackData = reinterpret_cast<LONG_PTR>(&*page);
        // TaskDialogIndirect is in version 6 of the common controls, which the executable's manifest
        // selects; which button closed the dialog makes no difference.
        (void)TaskDialogIndirect(&dialog, nullptr, nullptr, nullptr);
    } catch (...) {
        // Out of memory for the texts: no dialog, and the caller's report still follows.
    }
}

}  // namespace varn::win32
