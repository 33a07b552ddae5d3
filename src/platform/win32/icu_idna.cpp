// The system's ICU on Windows: icu.dll from the system folder only (never from the program's
// folder or the search path, where another file of that name could stand), loaded once and kept
// for the life of the process.
#include "icu_idna.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <optional>

namespace varn::url::detail {
namespace {

template <class F>
bool load(HMODULE module, const char* name, F& function) noexcept {
    // GetProcAddress gives every export the same untyped type; the name fixes the real one.
    function = reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
    return function != nullptr;
}

std::optional<icu_idna> load_system_icu() noexcept {
    HMODULE module = LoadLibraryExW(L"icu.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) return std::nullopt;
    icu_idna api{};
    if (load(module, "uidna_openUTS46", api.open_uts46) && load(module, "uidna_close", api.close) &&
        load(module, "uidna_nameToASCII_UTF8", api.name_to_ascii) &&
        load(module, "uidna_labelToUnicodeUTF8", api.label_to_unicode))
        return api;
    FreeLibrary(module);
    return std::nullopt;
}

}  // namespace

const icu_idna* system_icu_idna() noexcept {
    static const std::optional<icu_idna> k_system = load_system_icu();
    return k_system ? &*k_system : nullptr;
}

}  // namespace varn::url::detail
