// The byte helpers of the URL parser: percent-encoding and percent-decoding, and the UTF-8
// checks and clean-up of the input.
#include <cstddef>
#include <string>
#include <string_view>

#include "url_internal.hpp"

namespace varn::url::detail {
namespace {

// Percent-encodes the bytes a caller's set selects, decodes such escapes, and tests or repairs
// UTF-8. The test and the repair both step through the input with utf8_sequence_length, so text
// that passes the test is text the repair would copy unchanged. Decoding can produce ill-formed
// UTF-8 from plain ASCII input, which is why parse_host decodes first and only then tests and
// repairs. No state is kept between calls.
constexpr char k_hex_upper[] = "0123456789ABCDEF";

// UTF-8 decoding: the length of the well-formed sequence that starts at text[i], or 0 when the
// bytes there are ill-formed; *subpart receives the length of the maximal ill-formed subpart.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i, std::size_t* subpart) {
    const auto byte = [&](std::size_t k) -> unsigned {
        // Past the end this yields 0x100, above every upper bound used below, so a truncated
        // sequence fails the range check without a separate length test.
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
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        needed = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        needed = 2;
        // Only the second byte has a narrowed range: after E0 it excludes overlong forms, after ED
        // the surrogates (ED A0 80 would be U+D800).
        lower = (b0 == 0xE0) ? 0xA0 : 0x80;
        upper = (b0 == 0xED) ? 0x9F : 0xBF;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        needed = 3;
        // Likewise, F0 excludes overlong forms and F4 values above U+10FFFF.
        lower = (b0 == 0xF0) ? 0x90 : 0x80;
        upper = (b0 == 0xF4) ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= needed; ++k) {
        const unsigned b = byte(k);
        const unsigned lo = (k == 1) ? lower : 0x80;
        const unsigned hi = (k == 1) ? upper : 0xBF;
        // The k bytes before the mismatch form the subpart; E2 82 41 stops at k = 2, so 41 is read
        // again as a character of its own.
        if (b < lo || b > hi) {
            *subpart = k;
            return 0;
        }
    }
    return needed + 1;
}

}  // namespace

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
    // Start of the bytes not yet appended; they are copied in one piece when an escape interrupts
    // them.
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
        // A "%" without two hex digits after it stays literal, as in "%4" or "%zz". Output is not
        // rescanned, so "%2541" gives "%41".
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
            // The subpart is at least 1, so the loop advances.
            i += subpart;
        } else {
            out.append(input.substr(i, n));
            i += n;
        }
    }
    return out;
}

}  // namespace varn::url::detail
