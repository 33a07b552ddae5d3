#include "wide_text.hpp"

#include <limits>

#include "windows_api.hpp"

namespace varn::win32 {

std::optional<std::wstring> widen(std::string_view text) {
    if (text.empty()) return std::wstring();
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
    const int length = static_cast<int>(text.size());
    const int wide_length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
    if (wide_length <= 0) return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(wide_length), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, wide.data(), wide_length) !=
        wide_length)
        return std::nullopt;
    return wide;
}

std::optional<std::string> narrow(std::wstring_view text) {
    if (text.empty()) return std::string();
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
    const int length = static_cast<int>(text.size());
    const int narrow_length =
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (narrow_length <= 0) return std::nullopt;
    std::string out(static_cast<std::size_t>(narrow_length), '\0');
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), length, out.data(), narrow_length, nullptr,
                            nullptr) != narrow_length)
        return std::nullopt;
    return out;
}

}  // namespace varn::win32
