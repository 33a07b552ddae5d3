// The URL Standard's host parser: domains (through domain to ASCII, whose UTS #46 step is in
// idna.cpp), IPv4 with its decimal, octal and hexadecimal parts, IPv6, and opaque hosts of
// non-special schemes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "url_internal.hpp"

namespace varn::url::detail {
namespace {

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
}  // namespace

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
        if (has_uts46()) {
            converted = latin_domain_to_ascii(domain);
            if (!converted) converted = uts46_to_ascii(domain);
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
