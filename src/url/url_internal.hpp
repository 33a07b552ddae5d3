// Pieces of the URL parser shared between its source files: percent-encoding and the input's
// UTF-8 clean-up (encoding.cpp), UTS #46 (idna.cpp) and the host parser (host.cpp). Not part of
// the parser's public interface: the targets above the parser do not see this header.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varn::url::detail {

// A percent-encode set of the URL Standard, as a table over every byte value. Every byte above
// 0x7E is in every set, so non-ASCII code points (as UTF-8 bytes) are always percent-encoded. The
// table covers all 256 byte values so that a test is one load, without a branch on the byte's range.
class encode_set {
public:
    // The C0 control percent-encode set: C0 controls and every code point above U+007E.
    static constexpr encode_set c0_control() {
        encode_set s;
        for (unsigned c = 0; c < 0x20; ++c) {
            s.m_bits[c] = true;
        }
        for (unsigned c = 0x7F; c < 0x100; ++c) {
            s.m_bits[c] = true;
        }
        return s;
    }
    [[nodiscard]] constexpr encode_set with(std::string_view chars) const {
        encode_set s = *this;
        for (const char c : chars) {
            s.m_bits[static_cast<unsigned char>(c)] = true;
        }
        return s;
    }
    [[nodiscard]] constexpr bool contains(unsigned char c) const { return m_bits[c]; }

private:
    constexpr encode_set() = default;

    std::array<bool, 256> m_bits{};
};

// URL Standard, percent-encoded bytes: the sets the parser uses.
inline constexpr encode_set k_c0_control_set = encode_set::c0_control();
inline constexpr encode_set k_fragment_set = k_c0_control_set.with(" \"<>`");
inline constexpr encode_set k_query_set = k_c0_control_set.with(" \"#<>");
inline constexpr encode_set k_special_query_set = k_query_set.with("'");
inline constexpr encode_set k_path_set = k_query_set.with("?^`{}");
inline constexpr encode_set k_userinfo_set = k_path_set.with("/:;=@[\\]^|");

// Appends every byte of text, percent-encoding those in set. The text is copied in runs between
// the bytes that need encoding, and out grows at most once, to the exact size of the result.
void append_encoded(std::string& out, std::string_view text, const encode_set& set);

// Percent-decodes bytes (URL Standard, percent-decode): "%" followed by two hex digits becomes
// that byte; anything else is kept as it is.
[[nodiscard]] std::string percent_decode(std::string_view input);

// Returns input as valid UTF-8: every ill-formed sequence becomes U+FFFD, as the Encoding
// Standard's UTF-8 decoder does (one replacement per maximal ill-formed subpart).
[[nodiscard]] std::string to_valid_utf8(std::string_view input);
// Whether input is well-formed UTF-8, that is, whether to_valid_utf8 would return it unchanged.
[[nodiscard]] bool is_valid_utf8(std::string_view input);

// URL Standard, host parsing. The result is the serialized host (a domain, an IPv4 address in
// dotted decimal, "[IPv6]", an opaque host, or "" for the empty host); nullopt is failure.
[[nodiscard]] std::optional<std::string> parse_host(std::string_view input, bool is_opaque);

// URL Standard, domain to ASCII with beStrict false; nullopt is failure.
[[nodiscard]] std::optional<std::string> domain_to_ascii(std::string_view domain);

// Whether the system has UTS #46 processing (ICU) at all; without it every domain that needs
// UTS #46 fails to parse, the safe side.
[[nodiscard]] bool has_uts46();

// UTS #46 ToASCII with the URL Standard's flags, by ICU, for any domain (valid UTF-8); nullopt
// is failure.
[[nodiscard]] std::optional<std::string> uts46_to_ascii(std::string_view domain);

// The same ToASCII for the domains that need no more than lower-casing and Punycode: ASCII
// letters, digits, "-" and "." with the Latin-1 letters U+00C0..U+00FF (but U+00D7 and U+00F7),
// in labels of at most 63 code points that do not start with "xn--". nullopt means the domain is
// not one of those, not that it fails; uts46_to_ascii then decides. For every domain it takes,
// it gives what uts46_to_ascii gives.
[[nodiscard]] std::optional<std::string> latin_domain_to_ascii(std::string_view domain);

[[nodiscard]] constexpr bool is_ascii_alpha(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
[[nodiscard]] constexpr bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
[[nodiscard]] constexpr bool is_ascii_hex_digit(unsigned char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
[[nodiscard]] constexpr unsigned char to_ascii_lower(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}
// Whether label starts with the ACE prefix "xn--", in any case.
[[nodiscard]] constexpr bool starts_with_xn_dash_dash(std::string_view label) {
    return label.size() >= 4 && to_ascii_lower(static_cast<unsigned char>(label[0])) == 'x' &&
           to_ascii_lower(static_cast<unsigned char>(label[1])) == 'n' && label[2] == '-' && label[3] == '-';
}
[[nodiscard]] constexpr unsigned hex_value(unsigned char c) {
    if (is_ascii_digit(c)) {
        return c - '0';
    }
    return static_cast<unsigned>(to_ascii_lower(c) - 'a' + 10);
}

}  // namespace varn::url::detail
