// Text the webview hands out: wide strings the caller frees with CoTaskMemFree, read as UTF-8.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "webview2_sdk.hpp"
#include "wide_text.hpp"

// After <windows.h>, whose declarations it uses.
#include <objbase.h>

namespace varn::win32 {

struct co_task_free {
    void operator()(void* memory) const noexcept { CoTaskMemFree(memory); }
};
using co_task_text = std::unique_ptr<wchar_t, co_task_free>;

// A string property of the webview's, as UTF-8; nullopt when it could not be read.
template <class Getter>
std::optional<std::string> read_text(Getter getter) {
    LPWSTR raw = nullptr;
    const HRESULT result = getter(&raw);
    const co_task_text text(raw);
    if (FAILED(result) || text == nullptr) return std::nullopt;
    return narrow(text.get());
}

}  // namespace varn::win32
