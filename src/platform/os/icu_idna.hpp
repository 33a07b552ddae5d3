// The system's UTS #46 processing (ICU's uidna.h), the part of ICU's C interface that the URL
// parser's host parser uses. Linux links ICU and takes its declarations from ICU's headers.
// Windows ships ICU as the system's icu.dll (Windows 10 1903 and later), whose stable C functions
// are loaded at run time; there the few types and constants below are declared here, with the
// values of ICU's stable C interface.
#pragma once

#include <cstdint>

#if defined(_WIN32)
struct UIDNA;
using UErrorCode = int;
using UBool = std::int8_t;
inline constexpr UErrorCode U_ZERO_ERROR = 0;
inline constexpr UErrorCode U_BUFFER_OVERFLOW_ERROR = 15;
constexpr bool U_FAILURE(UErrorCode code) { return code > U_ZERO_ERROR; }
struct UIDNAInfo {
    std::int16_t size;
    UBool isTransitionalDifferent;
    UBool reservedB3;
    std::uint32_t errors;
    std::int32_t reservedI2;
    std::int32_t reservedI3;
};
// The value every call's information starts from, which ICU's header gives as a braced macro.
inline constexpr UIDNAInfo k_uidna_info_initial = {static_cast<std::int16_t>(sizeof(UIDNAInfo)), 0, 0, 0, 0, 0};
#define UIDNA_INFO_INITIALIZER k_uidna_info_initial
inline constexpr std::uint32_t UIDNA_CHECK_BIDI = 4;
inline constexpr std::uint32_t UIDNA_CHECK_CONTEXTJ = 8;
inline constexpr std::uint32_t UIDNA_NONTRANSITIONAL_TO_ASCII = 0x10;
inline constexpr std::uint32_t UIDNA_NONTRANSITIONAL_TO_UNICODE = 0x20;
inline constexpr std::uint32_t UIDNA_ERROR_EMPTY_LABEL = 1;
inline constexpr std::uint32_t UIDNA_ERROR_LABEL_TOO_LONG = 2;
inline constexpr std::uint32_t UIDNA_ERROR_DOMAIN_NAME_TOO_LONG = 4;
inline constexpr std::uint32_t UIDNA_ERROR_LEADING_HYPHEN = 8;
inline constexpr std::uint32_t UIDNA_ERROR_TRAILING_HYPHEN = 0x10;
inline constexpr std::uint32_t UIDNA_ERROR_HYPHEN_3_4 = 0x20;
#else
#include <unicode/uidna.h>
#include <unicode/utypes.h>
#include <unicode/uversion.h>
#endif

namespace varn::os {

// The four calls, as the platform provides them.
struct icu_idna {
    UIDNA* (*open_uts46)(std::uint32_t options, UErrorCode* status);
    void (*close)(UIDNA* idna);
    std::int32_t (*name_to_ascii)(const UIDNA* idna, const char* name, std::int32_t length, char* dest,
                                  std::int32_t capacity, UIDNAInfo* info, UErrorCode* status);
    std::int32_t (*label_to_unicode)(const UIDNA* idna, const char* label, std::int32_t length, char* dest,
                                     std::int32_t capacity, UIDNAInfo* info, UErrorCode* status);
    // ICU's u_getVersion (four bytes, the major version first), or nullptr where the system's ICU
    // does not name it; the parser never asks, the conformance tests do (the Unicode data an ICU
    // release carries decides some of the Standard's IDNA entries).
    void (*get_version)(std::uint8_t* version);
};

// ICU's UTS #46 functions, or nullptr where the system has no ICU: then every domain that needs
// UTS #46 processing fails to parse, the safe side. Found once and never changed.
[[nodiscard]] const icu_idna* system_icu_idna() noexcept;

}  // namespace varn::os
