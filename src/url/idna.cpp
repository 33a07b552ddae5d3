// UTS #46 ToASCII with the URL Standard's flags: ICU's, the system's (varn::os), for any domain,
// and a conversion of its own for domains of ASCII and Latin-1 letters (lower-casing and
// Punycode) that gives the same result without ICU's cost.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "icu_idna.hpp"
#include "url_internal.hpp"

namespace varn::url::detail {
namespace {

using os::icu_idna;

struct uts46 {
    const icu_idna* api = nullptr;
    UIDNA* idna = nullptr;
};

// The UTS #46 processor with the URL Standard's flags: CheckBidi and CheckJoiners on,
// nontransitional processing, UseSTD3ASCIIRules off. ICU's UTS #46 object is immutable once
// made and may be shared between threads; it is made once, on first use, and lives as long as
// the process (as the library that made it does). Without ICU, or when ICU cannot make it, idna
// is nullptr.
const uts46& url_uts46() {
    static const uts46 k_uts46 = [] {
        const icu_idna* api = os::system_icu_idna();
        if (api == nullptr) return uts46{};
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* idna = api->open_uts46(
            UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
            &status);
        if (U_FAILURE(status)) {
            if (idna != nullptr) api->close(idna);
            return uts46{};
        }
        return uts46{api, idna};
    }();
    return k_uts46;
}

// UTS #46 errors that the URL Standard's flags switch off: CheckHyphens and VerifyDnsLength are
// false, so hyphen placement, empty labels and lengths are not errors. ICU reports them anyway.
constexpr std::uint32_t k_ignored_idna_errors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// UTS #46 validity criterion V4 with CheckHyphens false: a label that, decoded from Punycode,
// itself begins with "xn--" is invalid. ICU 72 predates the criterion, so it is checked here on
// ToASCII's output, whose labels are lower-case.
bool has_decoded_ace_prefix(const uts46& processor, std::string_view ascii) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = ascii.find('.', start);
        const std::string_view label =
            ascii.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.size() >= 8 && label.substr(0, 8) == "xn--xn--") {
            std::string decoded(label.size() * 4 + 16, '\0');
            UErrorCode status = U_ZERO_ERROR;
            UIDNAInfo info = UIDNA_INFO_INITIALIZER;
            const int32_t length =
                processor.api->label_to_unicode(processor.idna, label.data(), static_cast<int32_t>(label.size()),
                                                decoded.data(), static_cast<int32_t>(decoded.size()), &info, &status);
            if (U_FAILURE(status) || length < 0) {
                return true;
            }
            decoded.resize(static_cast<std::size_t>(length));
            if (starts_with_xn_dash_dash(decoded)) {
                return true;
            }
        }
        if (dot == std::string_view::npos) {
            return false;
        }
        start = dot + 1;
    }
}

std::optional<std::string> icu_uts46_to_ascii(std::string_view domain) {
    const uts46& processor = url_uts46();
    if (processor.idna == nullptr || domain.size() > static_cast<std::size_t>(INT32_MAX / 4)) {
        return std::nullopt;
    }
    std::string out(domain.size() * 2 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const int32_t length =
            processor.api->name_to_ascii(processor.idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                         static_cast<int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0 && length > 0) {
            out.assign(static_cast<std::size_t>(length) + 1, '\0');
            continue;
        }
        if (U_FAILURE(status) || length < 0) {
            return std::nullopt;
        }
        if ((info.errors & ~k_ignored_idna_errors) != 0) {
            return std::nullopt;
        }
        out.resize(static_cast<std::size_t>(length));
        if (has_decoded_ace_prefix(processor, out)) {
            return std::nullopt;
        }
        return out;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Domains of Latin letters

// RFC 3492 (Punycode) parameters.
constexpr std::uint32_t k_puny_base = 36;
constexpr std::uint32_t k_puny_tmin = 1;
constexpr std::uint32_t k_puny_tmax = 26;
constexpr std::uint32_t k_puny_skew = 38;
constexpr std::uint32_t k_puny_damp = 700;
constexpr std::uint32_t k_puny_initial_bias = 72;
constexpr std::uint32_t k_puny_initial_n = 0x80;

std::uint32_t punycode_adapt(std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / k_puny_damp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((k_puny_base - k_puny_tmin) * k_puny_tmax) / 2) {
        delta /= k_puny_base - k_puny_tmin;
        k += k_puny_base;
    }
    return k + (k_puny_base - k_puny_tmin + 1) * delta / (delta + k_puny_skew);
}

char punycode_digit(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

// The longest label, in code points, that latin_domain_to_ascii encodes itself: the DNS limit.
// Longer labels go to ICU, whose Punycode encoder has its own limit, so that both always agree.
constexpr std::size_t k_max_latin_label = 63;

// Appends "xn--" and the Punycode encoding of label, whose code points are all below U+0100 and
// whose ASCII letters are already lower-case. The label is at most k_max_latin_label code points
// long, so no step of the encoder can overflow.
void append_punycode_label(std::string& out, const std::uint32_t* label, std::size_t length) {
    out += "xn--";
    std::uint32_t basic = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (label[i] < 0x80) {
            out += static_cast<char>(label[i]);
            ++basic;
        }
    }
    if (basic > 0) {
        out += '-';
    }
    std::uint32_t n = k_puny_initial_n;
    std::uint32_t delta = 0;
    std::uint32_t bias = k_puny_initial_bias;
    std::uint32_t handled = basic;
    const auto total = static_cast<std::uint32_t>(length);
    while (handled < total) {
        std::uint32_t m = 0xFFFFFFFF;
        for (std::size_t i = 0; i < length; ++i) {
            if (label[i] >= n && label[i] < m) {
                m = label[i];
            }
        }
        delta += (m - n) * (handled + 1);
        n = m;
        for (std::size_t i = 0; i < length; ++i) {
            if (label[i] < n) {
                ++delta;
            } else if (label[i] == n) {
                std::uint32_t q = delta;
                for (std::uint32_t k = k_puny_base;; k += k_puny_base) {
                    const std::uint32_t t =
                        k <= bias ? k_puny_tmin : (k >= bias + k_puny_tmax ? k_puny_tmax : k - bias);
                    if (q < t) {
                        break;
                    }
                    out += punycode_digit(t + (q - t) % (k_puny_base - t));
                    q = (q - t) / (k_puny_base - t);
                }
                out += punycode_digit(q);
                bias = punycode_adapt(delta, handled + 1, handled == basic);
                delta = 0;
                ++handled;
            }
        }
        ++delta;
        ++n;
    }
}

// Whether c (from U+0080 up) is a Latin-1 letter that UTS #46 keeps or maps by lower-casing
// alone: U+00C0..U+00FF without U+00D7 and U+00F7. These are their own NFC form, never combine
// with a neighbour, and are left-to-right, so a domain of them and of ASCII letters, digits,
// hyphens and dots needs no normalization, no joiner context and no bidirectional check.
constexpr bool is_simple_latin1_letter(std::uint32_t c) { return c >= 0xC0 && c <= 0xFF && c != 0xD7 && c != 0xF7; }

constexpr bool is_simple_ascii_domain_byte(unsigned char c) {
    return is_ascii_alpha(c) || is_ascii_digit(c) || c == '-' || c == '.';
}

}  // namespace

std::optional<std::string> latin_domain_to_ascii(std::string_view domain) {
    std::string out;
    out.reserve(domain.size() + 16);
    // The current label's code points, mapped; a label longer than the buffer is not handled here.
    // Only the first length entries are ever read, so the buffer is left uninitialized rather
    // than cleared for every domain.
    std::array<std::uint32_t, k_max_latin_label> label;
    std::size_t length = 0;
    bool non_ascii = false;
    std::size_t i = 0;
    for (;;) {
        const bool at_end = i == domain.size();
        if (at_end || domain[i] == '.') {
            if (length >= 4 && label[0] == 'x' && label[1] == 'n' && label[2] == '-' && label[3] == '-') {
                return std::nullopt;  // a Punycode label is decoded and checked by ICU
            }
            if (non_ascii) {
                append_punycode_label(out, label.data(), length);
            } else {
                for (std::size_t k = 0; k < length; ++k) {
                    out += static_cast<char>(label[k]);
                }
            }
            if (at_end) {
                return out;
            }
            out += '.';
            length = 0;
            non_ascii = false;
            ++i;
            continue;
        }
        const auto b = static_cast<unsigned char>(domain[i]);
        std::uint32_t c = 0;
        if (b < 0x80) {
            if (!is_simple_ascii_domain_byte(b)) {
                return std::nullopt;
            }
            c = to_ascii_lower(b);
            ++i;
        } else if (b == 0xC3 && i + 1 < domain.size()) {
            // U+00C0..U+00FF are C3 80..C3 BF in UTF-8.
            const auto b1 = static_cast<unsigned char>(domain[i + 1]);
            if (b1 < 0x80 || b1 > 0xBF) {
                return std::nullopt;
            }
            c = 0xC0 + (b1 - 0x80U);
            if (!is_simple_latin1_letter(c)) {
                return std::nullopt;
            }
            // UTS #46 maps the capitals U+00C0..U+00DE to their small letters, 0x20 above; U+00DF
            // is kept in nontransitional processing.
            if (c <= 0xDE) {
                c += 0x20;
            }
            non_ascii = true;
            i += 2;
        } else {
            return std::nullopt;
        }
        if (length == label.size()) {
            return std::nullopt;
        }
        label[length++] = c;
    }
}

std::optional<std::string> uts46_to_ascii(std::string_view domain) { return icu_uts46_to_ascii(domain); }

bool has_uts46() { return url_uts46().idna != nullptr; }

}  // namespace varn::url::detail
