// <windows.h> as every Windows source of this program includes it: without the rarely used
// parts and without the min and max macros, which break the standard library's names.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <memory>
#include <type_traits>

namespace varn::win32 {

// A loaded module, freed with its owner.
struct free_library {
    void operator()(HMODULE module) const noexcept { FreeLibrary(module); }
};
using owned_module = std::unique_ptr<std::remove_pointer_t<HMODULE>, free_library>;

// A function of a module, looked up by name, as its own type; nullptr when the module has none.
// GetProcAddress answers with one generic function type; the one function type that converts to
// every other without a warning about incompatible casts is void(*)().
template <class Function>
Function find_function(HMODULE module, const char* name) noexcept {
    if (module == nullptr) return nullptr;
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

}  // namespace varn::win32
