// The system's ICU on Windows: icu.dll from the system folder only (never from the program's
// folder or the search path, where another file of that name could stand), loaded once and kept
// for the life of the process.
#include "icu_idna.hpp"

#include <optional>

#include "windows_api.hpp"

namespace varn::os {
namespace {

template <class F>
bool load(HMODULE module, const char* name, F& function) noexcept {
    function = win32::find_function<F>(module, name);
    return function != nullptr;
}

std::optional<icu_idna> load_system_icu() noexcept {
    win32::owned_module module{LoadLibraryExW(L"icu.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)};
    if (!module) return std::nullopt;
    icu_idna api{};
    if (load(module.get(), "uidna_openUTS46", api.open_uts46) && load(module.get(), "uidna_close", api.close) &&
        load(module.get(), "uidna_nameToASCII_UTF8", api.name_to_ascii) &&
        load(module.get(), "uidna_labelToUnicodeUTF8", api.label_to_unicode)) {
        // The version is only reported, so an icu.dll without it keeps the rest.
        static_cast<void>(load(module.get(), "u_getVersion", api.get_version));
        // The functions stay valid for the rest of the process: the module is never freed.
        static_cast<void>(module.release());
        return api;
    }
    return std::nullopt;
}

}  // namespace

const icu_idna* system_icu_idna() noexcept {
    static const std::optional<icu_idna> k_system = load_system_icu();
    return k_system ? &*k_system : nullptr;
}

}  // namespace varn::os
