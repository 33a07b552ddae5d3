// ICU linked into the program.
#include "icu_idna.hpp"

namespace varn::os {

const icu_idna* system_icu_idna() noexcept {
    static constexpr icu_idna k_linked{
        [](std::uint32_t options, UErrorCode* status) { return uidna_openUTS46(options, status); },
        [](UIDNA* idna) { uidna_close(idna); },
        [](const UIDNA* idna, const char* name, std::int32_t length, char* dest, std::int32_t capacity, UIDNAInfo* info,
           UErrorCode* status) { return uidna_nameToASCII_UTF8(idna, name, length, dest, capacity, info, status); },
        [](const UIDNA* idna, const char* label, std::int32_t length, char* dest, std::int32_t capacity,
           UIDNAInfo* info,
           UErrorCode* status) { return uidna_labelToUnicodeUTF8(idna, label, length, dest, capacity, info, status); },
        [](std::uint8_t* version) { u_getVersion(version); },
    };
    return &k_linked;
}

}  // namespace varn::os
