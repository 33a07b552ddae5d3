// The URL Standard's host parser: domains (through UTS #46: ICU's, or for domains of Latin-1
// letters a conversion of its own that gives the same result without ICU), IPv4 with its decimal,
// octal and hexadecimal parts, IPv6, and opaque hosts of non-special schemes. Also the byte
// helpers the parser shares: percent-encoding, percent-decoding and the input's UTF-8 clean-up.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "icu_idna.hpp"
#include "url_internal.hpp"

namespace varn::url::detail {
namespace {

constexpr char k_hex_upper[] = "0123456789ABCDEF";

// URL Standard: forbidden host code points. Only ASCII code points are forbidden, so a byte test
// on UTF-8 text is exact.
constexpr bool is_forbidden_host_byte(unsigned char c) {
    switch (c) {
        case 0x00:
        case 0x09:
        case 0x0A:
        case 0x0D:
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|': return true;
        default: return false;
    }
}

// URL Standard: forbidden domain code points are the forbidden host code points, C0 controls,
// "%" and U+007F DELETE.
constexpr bool is_forbidden_domain_byte(unsigned char c) {
    return is_forbidden_host_byte(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// ---------------------------------------------------------------------------------------------
// IPv4

// An IPv4 number of the URL Standard. Values beyond 2^32 are clamped, which keeps every range test
// of the IPv4 parser exact without overflow.
struct ipv4_number {
    std::uint64_t value = 0;
};

constexpr std::uint64_t k_ipv4_clamp = std::uint64_t{1} << 40;

// URL Standard, IPv4 number parser. nullopt is failure.
std::optional<ipv4_number> parse_ipv4_number(std::string_view input) {
    if (input.empty()) {
        return std::nullopt;
    }
    unsigned radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    if (input.empty()) {
        return ipv4_number{0};
    }
    std::uint64_t value = 0;
    for (const char ch : input) {
        const auto c = static_cast<unsigned char>(ch);
        unsigned digit = 0;
        if (radix == 16 && is_ascii_hex_digit(c)) {
            digit = hex_value(c);
        } else if (radix == 10 && is_ascii_digit(c)) {
            digit = c - '0';
        } else if (radix == 8 && c >= '0' && c <= '7') {
            digit = c - '0';
        } else {
            return std::nullopt;
        }
        value = value * radix + digit;
        if (value > k_ipv4_clamp) {
            value = k_ipv4_clamp;
        }
    }
    return ipv4_number{value};
}

// URL Standard, ends in a number checker: the last dot-separated part, ignoring one trailing
// empty part, is all digits or an IPv4 number.
bool ends_in_a_number(std::string_view input) {
    if (input.empty()) {
        return false;
    }
    if (input.back() == '.') {
        input.remove_suffix(1);
    }
    const std::size_t dot = input.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? input : input.substr(dot + 1);
    // Both a run of digits and an IPv4 number start with a digit; the usual last label, a top-level
    // domain, is ruled out here without parsing it.
    if (last.empty() || !is_ascii_digit(static_cast<unsigned char>(last.front()))) {
        return false;
    }
    bool all_digits = true;
    for (const char c : last) {
        all_digits = all_digits && is_ascii_digit(static_cast<unsigned char>(c));
    }
    return all_digits || parse_ipv4_number(last).has_value();
}

// Appends value in decimal.
void append_decimal(std::string& out, std::uint64_t value) {
    char digits[20];
    std::size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) {
        out += digits[--n];
    }
}

// URL Standard, IPv4 parser; the result is serialized in dotted decimal. The parts are taken
// from the input one at a time, so that no list of them is built.
std::optional<std::string> parse_ipv4(std::string_view input) {
    // One trailing empty part (a trailing dot) is ignored.
    if (input.size() > 1 && input.back() == '.') {
        input.remove_suffix(1);
    }
    std::array<std::uint64_t, 4> numbers{};
    std::size_t count = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = input.find('.', start);
        const std::string_view part =
            input.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (count == numbers.size()) {
            return std::nullopt;
        }
        const auto n = parse_ipv4_number(part);
        if (!n) {
            return std::nullopt;
        }
        numbers[count++] = n->value;
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    for (std::size_t i = 0; i + 1 < count; ++i) {
        if (numbers[i] > 255) {
            return std::nullopt;
        }
    }
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - count));
    if (numbers[count - 1] >= limit) {
        return std::nullopt;
    }
    std::uint64_t address = numbers[count - 1];
    for (std::size_t i = 0; i + 1 < count; ++i) {
        address += numbers[i] << (8 * (3 - i));
    }
    std::string out;
    out.reserve(15);
    for (int shift = 24; shift >= 0; shift -= 8) {
        append_decimal(out, (address >> shift) & 0xFF);
        if (shift != 0) {
            out += '.';
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// IPv6

using ipv6_address = std::array<std::uint16_t, 8>;

// URL Standard, IPv6 parser, step by step.
std::optional<ipv6_address> parse_ipv6(std::string_view input) {
    ipv6_address address{};
    std::size_t piece_index = 0;
    std::optional<std::size_t> compress;
    std::size_t pointer = 0;
    const auto at = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : -1; };
    if (at(pointer) == ':') {
        if (at(pointer + 1) != ':') {
            return std::nullopt;
        }
        pointer += 2;
        ++piece_index;
        compress = piece_index;
    }
    while (at(pointer) != -1) {
        if (piece_index == 8) {
            return std::nullopt;
        }
        if (at(pointer) == ':') {
            if (compress) {
                return std::nullopt;
            }
            ++pointer;
            ++piece_index;
            compress = piece_index;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && at(pointer) != -1 && is_ascii_hex_digit(static_cast<unsigned char>(at(pointer)))) {
            value = value * 0x10 + hex_value(static_cast<unsigned char>(at(pointer)));
            ++pointer;
            ++length;
        }
        if (at(pointer) == '.') {
            if (length == 0) {
                return std::nullopt;
            }
            pointer -= length;
            if (piece_index > 6) {
                return std::nullopt;
            }
            int numbers_seen = 0;
            while (at(pointer) != -1) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(pointer) == '.' && numbers_seen < 4) {
                        ++pointer;
                    } else {
                        return std::nullopt;
                    }
                }
                if (at(pointer) == -1 || !is_ascii_digit(static_cast<unsigned char>(at(pointer)))) {
                    return std::nullopt;
                }
                while (at(pointer) != -1 && is_ascii_digit(static_cast<unsigned char>(at(pointer)))) {
                    const auto number = static_cast<unsigned>(at(pointer) - '0');
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        return std::nullopt;
                    } else {
                        ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    if (*ipv4_piece > 255) {
                        return std::nullopt;
                    }
                    ++pointer;
                }
                address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) {
                    ++piece_index;
                }
            }
            if (numbers_seen != 4) {
                return std::nullopt;
            }
            break;
        }
        if (at(pointer) == ':') {
            ++pointer;
            if (at(pointer) == -1) {
                return std::nullopt;
            }
        } else if (at(pointer) != -1) {
            return std::nullopt;
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    if (compress) {
        std::size_t swaps = piece_index - *compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return std::nullopt;
    }
    return address;
}

// URL Standard, host serializer for an IPv6 address: the first longest run of two or more zero
// pieces is compressed, pieces are lower-case hexadecimal without leading zeros.
std::string serialize_ipv6(const ipv6_address& address) {
    std::optional<std::size_t> compress;
    std::size_t best_length = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0) {
            ++j;
        }
        if (j - i > best_length) {
            best_length = j - i;
            compress = i;
        }
        i = j;
    }
    std::string out = "[";
    bool ignore0 = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) {
            continue;
        }
        ignore0 = false;
        if (compress == i) {
            out += (i == 0) ? "::" : ":";
            ignore0 = true;
            continue;
        }
        constexpr char k_hex_lower[] = "0123456789abcdef";
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned nibble = (address[i] >> shift) & 0xFU;
            if (nibble != 0 || started || shift == 0) {
                out += k_hex_lower[nibble];
                started = true;
            }
        }
        if (i != 7) {
            out += ':';
        }
    }
    out += ']';
    return out;
}

// ---------------------------------------------------------------------------------------------
// Domains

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
        const icu_idna* api = system_icu_idna();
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

bool starts_with_xn_dash_dash(std::string_view label);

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

bool starts_with_xn_dash_dash(std::string_view label) {
    return label.size() >= 4 && to_ascii_lower(static_cast<unsigned char>(label[0])) == 'x' &&
           to_ascii_lower(static_cast<unsigned char>(label[1])) == 'n' && label[2] == '-' && label[3] == '-';
}

// UTF-8 decoding: the length of the well-formed sequence that starts at text[i], or 0 when the
// bytes there are ill-formed; *subpart receives the length of the maximal ill-formed subpart.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i, std::size_t* subpart) {
    const auto byte = [&](std::size_t k) -> unsigned {
        return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0x100U;
    };
    const unsigned b0 = byte(0);
    *subpart = 1;
    if (b0 < 0x80) {
        return 1;
    }
    std::size_t needed = 0;
    unsigned lower = 0x80;
    unsigned upper = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        needed = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        needed = 2;
        lower = (b0 == 0xE0) ? 0xA0 : 0x80;
        upper = (b0 == 0xED) ? 0x9F : 0xBF;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        needed = 3;
        lower = (b0 == 0xF0) ? 0x90 : 0x80;
        upper = (b0 == 0xF4) ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= needed; ++k) {
        const unsigned b = byte(k);
        const unsigned lo = (k == 1) ? lower : 0x80;
        const unsigned hi = (k == 1) ? upper : 0xBF;
        if (b < lo || b > hi) {
            *subpart = k;
            return 0;
        }
    }
    return needed + 1;
}

// The lower-cased host when input is a plain ASCII domain: non-empty, every byte ASCII and none
// of them "%" or a forbidden domain code point, and no label that starts with "xn--". For such
// input, domain to ASCII gives exactly the lower-cased text. nullopt means "not plain", never
// failure: the caller then takes the general path.
// For every byte, its lower-case form when it may stand in a plain ASCII domain, or 0 when it
// may not (non-ASCII bytes, "%" and the forbidden domain code points, NUL included).
constexpr std::array<char, 256> make_plain_domain_bytes() {
    std::array<char, 256> table{};
    for (unsigned c = 1; c < 0x80; ++c) {
        const auto b = static_cast<unsigned char>(c);
        table[c] = is_forbidden_domain_byte(b) ? '\0' : static_cast<char>(to_ascii_lower(b));
    }
    return table;
}

constexpr std::array<char, 256> k_plain_domain_bytes = make_plain_domain_bytes();

std::optional<std::string> plain_ascii_domain(std::string_view input) {
    if (input.empty()) {
        return std::nullopt;
    }
    std::string out(input.size(), '\0');
    bool label_start = true;
    for (std::size_t i = 0; i < input.size(); ++i) {
        const char lower = k_plain_domain_bytes[static_cast<unsigned char>(input[i])];
        if (lower == '\0') {
            return std::nullopt;
        }
        if (label_start && lower == 'x' && starts_with_xn_dash_dash(input.substr(i))) {
            return std::nullopt;
        }
        label_start = lower == '.';
        out[i] = lower;
    }
    return out;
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

void append_encoded(std::string& out, std::string_view text, const encode_set& set) {
    // Most text needs no encoding at all, and is then appended whole; otherwise the first pass
    // counts what the escapes add, so that out is sized once.
    std::size_t first = 0;
    while (first < text.size() && !set.contains(static_cast<unsigned char>(text[first]))) {
        ++first;
    }
    if (first == text.size()) {
        out.append(text);
        return;
    }
    std::size_t escapes = 0;
    for (std::size_t i = first; i < text.size(); ++i) {
        escapes += set.contains(static_cast<unsigned char>(text[i])) ? 1 : 0;
    }
    out.reserve(out.size() + text.size() + 2 * escapes);
    out.append(text.substr(0, first));
    std::size_t run = first;
    for (std::size_t i = first; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!set.contains(c)) {
            continue;
        }
        out.append(text.substr(run, i - run));
        const char escape[3] = {'%', k_hex_upper[c >> 4], k_hex_upper[c & 0xF]};
        out.append(escape, 3);
        run = i + 1;
    }
    out.append(text.substr(run));
}

std::string percent_decode(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        const auto c = static_cast<unsigned char>(input[i]);
        if (c == '%' && i + 2 < input.size() && is_ascii_hex_digit(static_cast<unsigned char>(input[i + 1])) &&
            is_ascii_hex_digit(static_cast<unsigned char>(input[i + 2]))) {
            out += static_cast<char>(hex_value(static_cast<unsigned char>(input[i + 1])) * 16 +
                                     hex_value(static_cast<unsigned char>(input[i + 2])));
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view input) {
    std::size_t i = 0;
    while (i < input.size()) {
        if (static_cast<unsigned char>(input[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t subpart = 1;
        const std::size_t n = utf8_sequence_length(input, i, &subpart);
        if (n == 0) {
            return false;
        }
        i += n;
    }
    return true;
}

std::string to_valid_utf8(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    std::size_t i = 0;
    while (i < input.size()) {
        std::size_t subpart = 1;
        const std::size_t n = utf8_sequence_length(input, i, &subpart);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += subpart;
        } else {
            out.append(input.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::optional<std::string> domain_to_ascii(std::string_view domain) {
    // URL Standard, domain to ASCII, step 1: an ASCII domain without a Punycode label only needs
    // lower-casing; everything else goes through UTS #46 ToASCII.
    bool ascii = true;
    for (const char c : domain) {
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    }
    bool has_ace_label = false;
    if (ascii) {
        std::size_t start = 0;
        for (;;) {
            const std::size_t dot = domain.find('.', start);
            const std::string_view label =
                domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
            has_ace_label = has_ace_label || starts_with_xn_dash_dash(label);
            if (dot == std::string_view::npos) {
                break;
            }
            start = dot + 1;
        }
    }
    std::string result;
    if (ascii && !has_ace_label) {
        result.reserve(domain.size());
        for (const char c : domain) {
            result += static_cast<char>(to_ascii_lower(static_cast<unsigned char>(c)));
        }
    } else {
        // A domain of Latin-1 letters, as most internationalised addresses of the shell are, is
        // converted here; ICU, which costs about a microsecond a call, takes every other domain.
        // Without ICU every such domain fails, these too: the Punycode form they would get could
        // not be parsed again, since its decoding and checks are ICU's.
        std::optional<std::string> converted;
        if (url_uts46().idna != nullptr) {
            converted = latin_domain_to_ascii(domain);
            if (!converted) converted = icu_uts46_to_ascii(domain);
        }
        if (!converted) {
            return std::nullopt;
        }
        result = std::move(*converted);
    }
    if (result.empty()) {
        return std::nullopt;
    }
    // A forbidden domain code point fails the host.
    for (const char c : result) {
        if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) {
            return std::nullopt;
        }
    }
    return result;
}

std::optional<std::string> parse_host(std::string_view input, bool is_opaque) {
    // URL Standard, host parser.
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) {
            return std::nullopt;
        }
        const auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) {
            return std::nullopt;
        }
        return serialize_ipv6(*address);
    }
    if (is_opaque) {
        // Opaque-host parser: a forbidden host code point fails; the rest is percent-encoded
        // with the C0 control percent-encode set.
        for (const char c : input) {
            if (is_forbidden_host_byte(static_cast<unsigned char>(c))) {
                return std::nullopt;
            }
        }
        std::string out;
        out.reserve(input.size());
        append_encoded(out, input, k_c0_control_set);
        return out;
    }
    // The usual host is an ASCII domain name without "%" and without a Punycode label: for it,
    // percent-decoding, the UTF-8 clean-up and domain to ASCII only lower-case it, so it is
    // lower-cased directly. Anything else takes the general path below.
    if (auto plain = plain_ascii_domain(input)) {
        if (ends_in_a_number(*plain)) {
            return parse_ipv4(*plain);
        }
        return plain;
    }
    // Percent-decode, then UTF-8 decode without BOM (ill-formed bytes become U+FFFD, which
    // UTS #46 then refuses).
    // Each step copies only when it changes something.
    std::string decoded;
    std::string_view domain = input;
    if (domain.find('%') != std::string_view::npos) {
        decoded = percent_decode(domain);
        domain = decoded;
    }
    std::string repaired;
    if (!is_valid_utf8(domain)) {
        repaired = to_valid_utf8(domain);
        domain = repaired;
    }
    auto ascii_domain = domain_to_ascii(domain);
    if (!ascii_domain) {
        return std::nullopt;
    }
    if (ends_in_a_number(*ascii_domain)) {
        return parse_ipv4(*ascii_domain);
    }
    return ascii_domain;
}

}  // namespace varn::url::detail
