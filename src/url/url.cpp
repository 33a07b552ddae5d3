// The URL Standard's basic URL parser (without state override), the URL serializer, origin
// serialization and the URL API's getters. The parser runs over UTF-8 bytes: every code point
// that it tests for is ASCII, and every percent-encode set contains all non-ASCII code points,
// so working on the bytes of valid UTF-8 gives the same result as working on code points.
#include "url.hpp"

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "url_internal.hpp"

namespace varn::url {
namespace {

using namespace detail;

constexpr int k_eof = -1;

enum class parse_state : std::uint8_t {
    scheme_start,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
};

// URL Standard, C0 control or space.
constexpr bool is_c0_control_or_space(unsigned char c) { return c <= 0x20; }

// URL Standard, Windows drive letter: an ASCII alpha followed by ":" or "|".
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }

// URL Standard, starts with a Windows drive letter.
bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) {
        return false;
    }
    if (s.size() == 2) {
        return true;
    }
    const char third = s[2];
    return third == '/' || third == '\\' || third == '?' || third == '#';
}

bool equals_ascii_ci(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (to_ascii_lower(static_cast<unsigned char>(a[i])) != static_cast<unsigned char>(lower[i])) {
            return false;
        }
    }
    return true;
}

// Both dot-segment tests start by ruling out, on the length and the first byte, the ordinary
// segments that the parser sees nearly always.
bool may_be_dot_segment(std::string_view s) { return !s.empty() && s.size() <= 6 && (s[0] == '.' || s[0] == '%'); }

bool is_single_dot_segment(std::string_view s) {
    return may_be_dot_segment(s) && (s == "." || equals_ascii_ci(s, "%2e"));
}

bool is_double_dot_segment(std::string_view s) {
    return may_be_dot_segment(s) &&
           (s == ".." || equals_ascii_ci(s, ".%2e") || equals_ascii_ci(s, "%2e.") || equals_ascii_ci(s, "%2e%2e"));
}

// Whether text is the literal; written out so that the compiler compares the few bytes inline
// instead of calling memcmp, which the parser does for the scheme several times per URL.
template <std::size_t N>
constexpr bool is(std::string_view text, const char (&literal)[N]) {
    if (text.size() != N - 1) {
        return false;
    }
    for (std::size_t i = 0; i + 1 < N; ++i) {
        if (text[i] != literal[i]) {
            return false;
        }
    }
    return true;
}

// URL Standard, special schemes and their default ports (file has a null default port).
struct scheme_info {
    bool special = false;
    std::optional<std::uint16_t> default_port;
};

scheme_info info_of(std::string_view scheme) {
    if (is(scheme, "http") || is(scheme, "ws")) {
        return {true, 80};
    }
    if (is(scheme, "https") || is(scheme, "wss")) {
        return {true, 443};
    }
    if (is(scheme, "ftp")) {
        return {true, 21};
    }
    if (is(scheme, "file")) {
        return {true, std::nullopt};
    }
    return {};
}

// URL Standard, shorten a URL's path.
void shorten_path(url_record& url) {
    if (url.path.size() == 1 && is(url.scheme, "file") && is_normalized_windows_drive_letter(url.path[0])) {
        return;
    }
    if (!url.path.empty()) {
        url.path.pop_back();
    }
}

// A set of bytes as a table, for finding where a run of input ends.
struct byte_set {
    std::array<bool, 256> bits{};

    [[nodiscard]] constexpr bool contains(char c) const { return bits[static_cast<unsigned char>(c)]; }
};

constexpr byte_set make_byte_set(std::string_view chars) {
    byte_set s;
    for (const char c : chars) {
        s.bits[static_cast<unsigned char>(c)] = true;
    }
    return s;
}

// The bytes that end the authority, a path segment, an opaque path and a file host, for special
// schemes (where "\" is a slash) and for the others.
constexpr byte_set k_special_authority_end = make_byte_set("/?#\\");
constexpr byte_set k_authority_end = make_byte_set("/?#");
constexpr byte_set k_opaque_path_end = make_byte_set("?#");
constexpr byte_set k_file_host_end = make_byte_set("/?#\\");
// The bytes the host state stops at: its delimiters, and the brackets that decide whether a ":"
// is one.
constexpr byte_set k_special_host_stop = make_byte_set(":/?#\\[]");
constexpr byte_set k_host_stop = make_byte_set(":/?#[]");

// The bytes of a scheme after its first: ASCII alphanumerics, "+", "-" and ".".
constexpr byte_set k_scheme_bytes = make_byte_set("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.");

// What the path state needs to know of a byte, as flags in one table so that a segment is
// scanned once: whether it ends a segment of a special URL, whether it ends one of another URL,
// and whether the path percent-encode set holds it.
constexpr std::uint8_t k_ends_special_segment = 1;
constexpr std::uint8_t k_ends_segment = 2;
constexpr std::uint8_t k_path_encoded = 4;

constexpr std::array<std::uint8_t, 256> make_segment_bytes() {
    std::array<std::uint8_t, 256> table{};
    for (unsigned c = 0; c < 256; ++c) {
        std::uint8_t flags = k_path_set.contains(static_cast<unsigned char>(c)) ? k_path_encoded : 0;
        if (c == '/' || c == '?' || c == '#') {
            flags |= k_ends_special_segment | k_ends_segment;
        } else if (c == '\\') {
            flags |= k_ends_special_segment;
        }
        table[c] = flags;
    }
    return table;
}

constexpr std::array<std::uint8_t, 256> k_segment_bytes = make_segment_bytes();

// The segments a path has room for from the start: most addresses have no more.
constexpr std::size_t k_reserved_segments = 4;

struct input_traits {
    bool non_ascii = false;
    bool tab_or_newline = false;
};

// Finds whether text has a byte above 0x7F and whether it has an ASCII tab or newline. Eight bytes
// are tested at a time: the high bits give the first answer, and a word with a byte below 0x0E
// (rare in addresses) is looked at byte by byte for the second.
input_traits scan_input(std::string_view text) {
    constexpr std::uint64_t k_ones = 0x0101010101010101;
    constexpr std::uint64_t k_high_bits = 0x8080808080808080;
    const auto has_low_control = [](std::uint64_t w) { return ((w - k_ones * 0x0E) & ~w & k_high_bits) != 0; };
    const auto is_tab_or_newline = [](char c) { return c == '\t' || c == '\n' || c == '\r'; };
    input_traits traits;
    std::uint64_t all_bits = 0;
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t w = 0;
        std::memcpy(&w, text.data() + i, 8);
        all_bits |= w;
        if (has_low_control(w)) {
            for (std::size_t k = i; k < i + 8; ++k) {
                traits.tab_or_newline = traits.tab_or_newline || is_tab_or_newline(text[k]);
            }
        }
    }
    for (; i < text.size(); ++i) {
        all_bits |= static_cast<unsigned char>(text[i]);
        traits.tab_or_newline = traits.tab_or_newline || is_tab_or_newline(text[i]);
    }
    traits.non_ascii = (all_bits & k_high_bits) != 0;
    return traits;
}

// Makes input what the parser runs on: valid UTF-8 (see to_valid_utf8), without leading and
// trailing C0 control or space, and without any ASCII tab or newline. Most input is already all
// of that; it is then returned as it is and nothing is copied. Otherwise the cleaned text is built
// in storage and the result views it. Trimming and removing tabs and newlines touch ASCII bytes
// only, which the UTF-8 clean-up never merges into a replacement, so the order of the steps does
// not change the result.
std::string_view clean_input(std::string_view input, std::string& storage) {
    std::size_t begin = 0;
    std::size_t end = input.size();
    while (begin < end && is_c0_control_or_space(static_cast<unsigned char>(input[begin]))) {
        ++begin;
    }
    while (end > begin && is_c0_control_or_space(static_cast<unsigned char>(input[end - 1]))) {
        --end;
    }
    std::string_view text = input.substr(begin, end - begin);
    const input_traits traits = scan_input(text);
    const bool non_ascii = traits.non_ascii;
    const bool tab_or_newline = traits.tab_or_newline;
    if (non_ascii && !is_valid_utf8(text)) {
        storage = to_valid_utf8(text);
        text = storage;
    }
    if (tab_or_newline) {
        std::string out;
        out.reserve(text.size());
        for (const char c : text) {
            if (c != '\t' && c != '\n' && c != '\r') {
                out += c;
            }
        }
        storage = std::move(out);
        text = storage;
    }
    return text;
}

// The parser keeps the state machine of the URL Standard, but where a state only collects bytes
// up to a delimiter (the scheme, the authority, the host, the port, a path segment, the query and
// the fragment) it finds the end of that run first and handles the run as a whole: the run is
// percent-encoded by table straight into its field, with one size reservation, instead of going
// through the buffer one byte at a time.
class parser {
public:
    // The parser fills url, a fresh record.
    parser(std::string_view input, const url_record* base, url_record& url)
        : m_input(input), m_base(base), m_url(url) {}

    // Whether the input parsed; when it did not, url is left partly filled.
    bool run();

private:
    [[nodiscard]] int at(std::ptrdiff_t i) const {
        return (i >= 0 && static_cast<std::size_t>(i) < m_input.size())
                   ? static_cast<unsigned char>(m_input[static_cast<std::size_t>(i)])
                   : k_eof;
    }
    // The input after the current code point ("remaining").
    [[nodiscard]] std::string_view remaining() const {
        const auto next = static_cast<std::size_t>(m_pointer + 1);
        return next < m_input.size() ? m_input.substr(next) : std::string_view();
    }
    [[nodiscard]] std::string_view from_pointer() const {
        const auto here = static_cast<std::size_t>(m_pointer);
        return here < m_input.size() ? m_input.substr(here) : std::string_view();
    }
    // The index of the first byte at or after from that is in stops, or the input's size.
    [[nodiscard]] std::size_t find_end(std::size_t from, const byte_set& stops) const {
        while (from < m_input.size() && !stops.contains(m_input[from])) {
            ++from;
        }
        return from;
    }
    // Puts the pointer on the last byte of a run that ends before index end, so that the loop's
    // step brings it to the byte that ended the run.
    void finish_run(std::size_t end) { m_pointer = static_cast<std::ptrdiff_t>(end) - 1; }
    [[nodiscard]] bool special() const { return m_special; }
    [[nodiscard]] bool is_slash(int c) const { return c == '/' || (m_special && c == '\\'); }
    void set_scheme(std::string scheme) {
        m_url.scheme = std::move(scheme);
        m_special = info_of(m_url.scheme).special;
    }
    // Reserves room for the path's segments once, so that the list is not grown one segment at a
    // time for the usual short paths.
    void reserve_path();

    void finish_opaque_path();

    std::string_view m_input;
    const url_record* m_base;
    url_record& m_url;
    std::ptrdiff_t m_pointer = 0;
    bool m_special = false;  // whether m_url.scheme is special, kept with the scheme
};

void parser::reserve_path() {
    // A path copied from the base already has room for the segment that replaces its last one.
    if (m_url.path.capacity() == 0) {
        m_url.path.reserve(k_reserved_segments);
    }
}

void parser::finish_opaque_path() {
    // An opaque path never ends in a space, so that the serialized URL parses back to the same
    // URL whatever follows it.
    std::string& p = m_url.path[0];
    while (!p.empty() && p.back() == ' ') {
        p.pop_back();
    }
}

bool parser::run() {
    parse_state state = parse_state::scheme_start;
    std::string buffer;

    for (;;) {
        const int c = at(m_pointer);
        switch (state) {
            case parse_state::scheme_start:
                if (c != k_eof && is_ascii_alpha(static_cast<unsigned char>(c))) {
                    // The scheme state: the scheme is the run of scheme bytes, and counts only when a
                    // ":" ends it.
                    const auto start = static_cast<std::size_t>(m_pointer);
                    std::size_t end = start + 1;
                    while (end < m_input.size() && k_scheme_bytes.contains(m_input[end])) {
                        ++end;
                    }
                    if (end == m_input.size() || m_input[end] != ':') {
                        state = parse_state::no_scheme;
                        m_pointer = -1;
                        break;
                    }
                    m_url.scheme.assign(m_input.substr(start, end - start));
                    for (char& s : m_url.scheme) {
                        s = static_cast<char>(to_ascii_lower(static_cast<unsigned char>(s)));
                    }
                    m_special = info_of(m_url.scheme).special;
                    m_pointer = static_cast<std::ptrdiff_t>(end);
                    if (is(m_url.scheme, "file")) {
                        state = parse_state::file;
                    } else if (special() && m_base != nullptr && m_base->scheme == m_url.scheme) {
                        state = parse_state::special_relative_or_authority;
                    } else if (special()) {
                        state = parse_state::special_authority_slashes;
                    } else if (!remaining().empty() && remaining().front() == '/') {
                        state = parse_state::path_or_authority;
                        ++m_pointer;
                    } else {
                        m_url.opaque_path = true;
                        m_url.path.assign(1, std::string());
                        state = parse_state::opaque_path;
                    }
                } else {
                    state = parse_state::no_scheme;
                    --m_pointer;
                }
                break;

            case parse_state::no_scheme:
                if (m_base == nullptr || (m_base->opaque_path && c != '#')) {
                    return false;
                }
                if (m_base->opaque_path && c == '#') {
                    set_scheme(m_base->scheme);
                    m_url.path = m_base->path;
                    m_url.opaque_path = true;
                    m_url.query = m_base->query;
                    m_url.fragment = std::string();
                    state = parse_state::fragment;
                } else if (!is(m_base->scheme, "file")) {
                    state = parse_state::relative;
                    --m_pointer;
                } else {
                    state = parse_state::file;
                    --m_pointer;
                }
                break;

            case parse_state::special_relative_or_authority:
                if (c == '/' && !remaining().empty() && remaining().front() == '/') {
                    state = parse_state::special_authority_ignore_slashes;
                    ++m_pointer;
                } else {
                    state = parse_state::relative;
                    --m_pointer;
                }
                break;

            case parse_state::path_or_authority:
                if (c == '/') {
                    state = parse_state::authority;
                } else {
                    state = parse_state::path;
                    --m_pointer;
                }
                break;

            case parse_state::relative:
                set_scheme(m_base->scheme);
                if (c == '/' || (special() && c == '\\')) {
                    state = parse_state::relative_slash;
                } else {
                    m_url.username = m_base->username;
                    m_url.password = m_base->password;
                    m_url.host = m_base->host;
                    m_url.port = m_base->port;
                    m_url.path = m_base->path;
                    m_url.query = m_base->query;
                    if (c == '?') {
                        m_url.query = std::string();
                        state = parse_state::query;
                    } else if (c == '#') {
                        m_url.fragment = std::string();
                        state = parse_state::fragment;
                    } else if (c != k_eof) {
                        m_url.query.reset();
                        shorten_path(m_url);
                        state = parse_state::path;
                        --m_pointer;
                    }
                }
                break;

            case parse_state::relative_slash:
                if (special() && (c == '/' || c == '\\')) {
                    state = parse_state::special_authority_ignore_slashes;
                } else if (c == '/') {
                    state = parse_state::authority;
                } else {
                    m_url.username = m_base->username;
                    m_url.password = m_base->password;
                    m_url.host = m_base->host;
                    m_url.port = m_base->port;
                    state = parse_state::path;
                    --m_pointer;
                }
                break;

            case parse_state::special_authority_slashes:
                if (c == '/' && !remaining().empty() && remaining().front() == '/') {
                    state = parse_state::special_authority_ignore_slashes;
                    ++m_pointer;
                } else {
                    state = parse_state::special_authority_ignore_slashes;
                    --m_pointer;
                }
                break;

            case parse_state::special_authority_ignore_slashes:
                if (c != '/' && c != '\\') {
                    state = parse_state::authority;
                    --m_pointer;
                }
                break;

            case parse_state::authority: {
                // Everything before the last "@" of the authority is the user information: its first
                // ":" divides the username from the password, and every other "@" in it is encoded
                // as "%40" (which the userinfo set does). The host starts after that "@".
                const auto start = static_cast<std::size_t>(m_pointer);
                const std::size_t end = find_end(start, special() ? k_special_authority_end : k_authority_end);
                const std::string_view authority = m_input.substr(start, end - start);
                const std::size_t at_sign = authority.rfind('@');
                std::size_t host_start = start;
                if (at_sign != std::string_view::npos) {
                    const std::string_view userinfo = authority.substr(0, at_sign);
                    const std::size_t colon = userinfo.find(':');
                    append_encoded(m_url.username, userinfo.substr(0, colon), k_userinfo_set);
                    if (colon != std::string_view::npos) {
                        append_encoded(m_url.password, userinfo.substr(colon + 1), k_userinfo_set);
                    }
                    if (at_sign + 1 == authority.size()) {
                        return false;
                    }
                    host_start = start + at_sign + 1;
                }
                state = parse_state::host;
                finish_run(host_start);
                break;
            }

            case parse_state::host: {
                // The host runs to the first ":" outside brackets, or to the end of the authority.
                const auto start = static_cast<std::size_t>(m_pointer);
                std::size_t end = start;
                bool inside_brackets = false;
                const byte_set& stops = special() ? k_special_host_stop : k_host_stop;
                for (; end < m_input.size(); ++end) {
                    const char b = m_input[end];
                    if (!stops.contains(b)) {
                        continue;
                    }
                    if (b == '[') {
                        inside_brackets = true;
                    } else if (b == ']') {
                        inside_brackets = false;
                    } else if (b != ':' || !inside_brackets) {
                        break;
                    }
                }
                const std::string_view text = m_input.substr(start, end - start);
                const bool port_follows = end < m_input.size() && m_input[end] == ':';
                if (text.empty() && (port_follows || special())) {
                    return false;
                }
                auto host = parse_host(text, !special());
                if (!host) {
                    return false;
                }
                m_url.host = std::move(*host);
                if (port_follows) {
                    state = parse_state::port;
                    m_pointer = static_cast<std::ptrdiff_t>(end);
                } else {
                    state = parse_state::path_start;
                    finish_run(end);
                }
                break;
            }

            case parse_state::port: {
                const auto start = static_cast<std::size_t>(m_pointer);
                std::size_t end = start;
                while (end < m_input.size() && is_ascii_digit(static_cast<unsigned char>(m_input[end]))) {
                    ++end;
                }
                if (end < m_input.size()) {
                    const char b = m_input[end];
                    if (b != '/' && b != '?' && b != '#' && !(special() && b == '\\')) {
                        return false;
                    }
                }
                if (end > start) {
                    std::uint32_t port = 0;
                    for (std::size_t i = start; i < end; ++i) {
                        port = port * 10 + static_cast<std::uint32_t>(m_input[i] - '0');
                        if (port > 65535) {
                            return false;
                        }
                    }
                    const auto value = static_cast<std::uint16_t>(port);
                    if (info_of(m_url.scheme).default_port == value) {
                        m_url.port.reset();
                    } else {
                        m_url.port = value;
                    }
                }
                state = parse_state::path_start;
                finish_run(end);
                break;
            }

            case parse_state::file:
                if (!is(m_url.scheme, "file")) {
                    set_scheme("file");
                }
                m_url.host.emplace();
                if (c == '/' || c == '\\') {
                    state = parse_state::file_slash;
                } else if (m_base != nullptr && is(m_base->scheme, "file")) {
                    m_url.host = m_base->host;
                    m_url.path = m_base->path;
                    m_url.query = m_base->query;
                    if (c == '?') {
                        m_url.query = std::string();
                        state = parse_state::query;
                    } else if (c == '#') {
                        m_url.fragment = std::string();
                        state = parse_state::fragment;
                    } else if (c != k_eof) {
                        m_url.query.reset();
                        if (!starts_with_windows_drive_letter(from_pointer())) {
                            shorten_path(m_url);
                        } else {
                            m_url.path.clear();
                        }
                        state = parse_state::path;
                        --m_pointer;
                    }
                } else {
                    state = parse_state::path;
                    --m_pointer;
                }
                break;

            case parse_state::file_slash:
                if (c == '/' || c == '\\') {
                    state = parse_state::file_host;
                } else {
                    if (m_base != nullptr && is(m_base->scheme, "file")) {
                        m_url.host = m_base->host;
                        if (!starts_with_windows_drive_letter(from_pointer()) && !m_base->path.empty() &&
                            is_normalized_windows_drive_letter(m_base->path[0])) {
                            m_url.path.push_back(m_base->path[0]);
                        }
                    }
                    state = parse_state::path;
                    --m_pointer;
                }
                break;

            case parse_state::file_host: {
                const auto start = static_cast<std::size_t>(m_pointer);
                const std::size_t end = find_end(start, k_file_host_end);
                buffer.assign(m_input.substr(start, end - start));
                finish_run(end);
                if (is_windows_drive_letter(buffer)) {
                    // The drive-letter quirk: the buffer is not reset and becomes the first path
                    // segment.
                    state = parse_state::path;
                } else if (buffer.empty()) {
                    m_url.host = std::string();
                    state = parse_state::path_start;
                } else {
                    auto host = parse_host(buffer, false);
                    if (!host) {
                        return false;
                    }
                    if (*host == "localhost") {
                        host->clear();
                    }
                    m_url.host = std::move(*host);
                    buffer.clear();
                    state = parse_state::path_start;
                }
                break;
            }

            case parse_state::path_start:
                if (special()) {
                    state = parse_state::path;
                    if (c != '/' && c != '\\') {
                        --m_pointer;
                    }
                } else if (c == '?') {
                    m_url.query = std::string();
                    state = parse_state::query;
                } else if (c == '#') {
                    m_url.fragment = std::string();
                    state = parse_state::fragment;
                } else if (c != k_eof) {
                    state = parse_state::path;
                    if (c != '/') {
                        --m_pointer;
                    }
                }
                break;

            case parse_state::path: {
                // Segment after segment, each with the delimiter that ends it, without going back
                // through the state loop in between. A segment that needs no percent-encoding (nearly
                // all do not) is taken from the input as it is, without passing through the buffer.
                reserve_path();
                const std::uint8_t end_flag = special() ? k_ends_special_segment : k_ends_segment;
                auto start = static_cast<std::size_t>(m_pointer);
                for (;;) {
                    std::size_t end = start;
                    std::uint8_t seen = 0;
                    while (end < m_input.size()) {
                        const std::uint8_t flags = k_segment_bytes[static_cast<unsigned char>(m_input[end])];
                        if ((flags & end_flag) != 0) {
                            break;
                        }
                        seen |= flags;
                        ++end;
                    }
                    const std::string_view run = m_input.substr(start, end - start);
                    const bool in_buffer = !buffer.empty() || (seen & k_path_encoded) != 0;
                    if (in_buffer) {
                        append_encoded(buffer, run, k_path_set);
                    }
                    const std::string_view segment = in_buffer ? std::string_view(buffer) : run;
                    const int delimiter = at(static_cast<std::ptrdiff_t>(end));
                    const bool slash = is_slash(delimiter);
                    if (is_double_dot_segment(segment)) {
                        shorten_path(m_url);
                        if (!slash) {
                            m_url.path.emplace_back();
                        }
                    } else if (is_single_dot_segment(segment)) {
                        if (!slash) {
                            m_url.path.emplace_back();
                        }
                    } else if (m_url.path.empty() && is_windows_drive_letter(segment) && is(m_url.scheme, "file")) {
                        m_url.path.emplace_back(segment)[1] = ':';
                    } else if (in_buffer) {
                        m_url.path.push_back(std::move(buffer));
                    } else {
                        m_url.path.emplace_back(segment);
                    }
                    buffer.clear();
                    if (slash) {
                        start = end + 1;
                        continue;
                    }
                    m_pointer = static_cast<std::ptrdiff_t>(end);
                    if (delimiter == '?') {
                        m_url.query = std::string();
                        state = parse_state::query;
                    } else if (delimiter == '#') {
                        m_url.fragment = std::string();
                        state = parse_state::fragment;
                    }
                    break;
                }
                break;
            }

            case parse_state::opaque_path:
                if (c == '?') {
                    finish_opaque_path();
                    m_url.query = std::string();
                    state = parse_state::query;
                } else if (c == '#') {
                    finish_opaque_path();
                    m_url.fragment = std::string();
                    state = parse_state::fragment;
                } else if (c == k_eof) {
                    finish_opaque_path();
                } else {
                    const auto start = static_cast<std::size_t>(m_pointer);
                    const std::size_t end = find_end(start, k_opaque_path_end);
                    append_encoded(m_url.path[0], m_input.substr(start, end - start), k_c0_control_set);
                    finish_run(end);
                }
                break;

            case parse_state::query:
                if (c == '#') {
                    m_url.fragment = std::string();
                    state = parse_state::fragment;
                } else if (c != k_eof) {
                    const auto start = static_cast<std::size_t>(m_pointer);
                    const std::size_t hash = m_input.find('#', start);
                    const std::size_t end = hash == std::string_view::npos ? m_input.size() : hash;
                    append_encoded(*m_url.query, m_input.substr(start, end - start),
                                   special() ? k_special_query_set : k_query_set);
                    finish_run(end);
                }
                break;

            case parse_state::fragment:
                if (c != k_eof) {
                    append_encoded(*m_url.fragment, from_pointer(), k_fragment_set);
                    finish_run(m_input.size());
                }
                break;
        }

        if (at(m_pointer) == k_eof && m_pointer >= 0) {
            break;
        }
        ++m_pointer;
    }
    return true;
}

// The serialized path's length, for sizing the output once.
std::size_t path_length(const url_record& url) {
    if (url.opaque_path) {
        return url.path.empty() ? 0 : url.path[0].size();
    }
    std::size_t length = 0;
    for (const std::string& segment : url.path) {
        length += 1 + segment.size();
    }
    return length;
}

void append_path(std::string& out, const url_record& url) {
    // URL Standard, URL path serializer.
    if (url.opaque_path) {
        if (!url.path.empty()) {
            out += url.path[0];
        }
        return;
    }
    for (const std::string& segment : url.path) {
        out += '/';
        out += segment;
    }
}

// The most digits a port has.
constexpr std::size_t k_port_digits = 5;

void append_port(std::string& out, std::uint16_t port) {
    char digits[k_port_digits];
    const auto result = std::to_chars(digits, digits + k_port_digits, port);
    out.append(digits, result.ptr);
}

// The host and the port as the URL API's host getter and the origin show them.
void append_host_and_port(std::string& out, const url_record& url) {
    if (url.host) {
        out += *url.host;
    }
    if (url.port) {
        out += ':';
        append_port(out, *url.port);
    }
}

// Writes into a string that was given its full length up front: each piece is copied without the
// capacity test and the terminator that every std::string append costs, and finish() cuts the
// string to what was written (a port may have fewer digits than were allowed for).
class sized_writer {
public:
    sized_writer(std::string& out, std::size_t length) : m_out(out) {
        out.resize(length);
        m_next = out.data();
    }
    void put(std::string_view text) {
        std::memcpy(m_next, text.data(), text.size());
        m_next += text.size();
    }
    void put(char c) { *m_next++ = c; }
    void put_port(std::uint16_t port) { m_next = std::to_chars(m_next, m_next + k_port_digits, port).ptr; }
    void finish() { m_out.resize(static_cast<std::size_t>(m_next - m_out.data())); }

private:
    std::string& m_out;
    char* m_next = nullptr;
};

std::string with_prefix(char prefix, const std::string& text) {
    std::string out;
    out.reserve(1 + text.size());
    out += prefix;
    out += text;
    return out;
}

}  // namespace

std::optional<url_record> parse(std::string_view input, const url_record* base) {
    // The record is default-initialized and then moved into the result: constructing it in the
    // optional would value-initialize it, which zero-fills the whole record before constructing
    // its members, and that costs more than the move.
    std::string storage;
    url_record url;
    if (!parser(clean_input(input, storage), base, url).run()) {
        return std::nullopt;
    }
    return std::optional<url_record>(std::move(url));
}

bool is_special_scheme(std::string_view scheme) { return info_of(scheme).special; }

std::optional<std::uint16_t> default_port(std::string_view scheme) { return info_of(scheme).default_port; }

std::string url_record::href() const {
    // URL Standard, URL serializer. The length is worked out first, so that the result is
    // allocated once and written without a capacity test per piece.
    const bool has_userinfo = !username.empty() || !password.empty();
    const bool path_needs_dot = !host && !opaque_path && path.size() > 1 && path[0].empty();
    std::size_t length = scheme.size() + 1 + path_length(*this);
    if (host) {
        length += 2 + host->size() + (port ? 1 + k_port_digits : 0);
        length += has_userinfo ? username.size() + 1 + password.size() + 1 : 0;
    }
    length += path_needs_dot ? 2 : 0;
    length += query ? 1 + query->size() : 0;
    length += fragment ? 1 + fragment->size() : 0;

    std::string out;
    sized_writer w(out, length);
    w.put(scheme);
    w.put(':');
    if (host) {
        w.put("//");
        if (has_userinfo) {
            w.put(username);
            if (!password.empty()) {
                w.put(':');
                w.put(password);
            }
            w.put('@');
        }
        w.put(*host);
        if (port) {
            w.put(':');
            w.put_port(*port);
        }
    }
    if (path_needs_dot) {
        w.put("/.");
    }
    if (opaque_path) {
        if (!path.empty()) {
            w.put(path[0]);
        }
    } else {
        for (const std::string& segment : path) {
            w.put('/');
            w.put(segment);
        }
    }
    if (query) {
        w.put('?');
        w.put(*query);
    }
    if (fragment) {
        w.put('#');
        w.put(*fragment);
    }
    w.finish();
    return out;
}

std::string url_record::origin() const {
    // URL Standard, origin: a blob URL takes the origin of the URL in its path when that URL is
    // http or https; http, https, ws, wss and ftp have a tuple origin; every other URL, file
    // included, has an opaque origin, serialized as "null".
    if (scheme == "blob") {
        const auto inner = parse(pathname());
        if (inner && (inner->scheme == "http" || inner->scheme == "https")) {
            return inner->origin();
        }
        return "null";
    }
    if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") {
        std::string out;
        out.reserve(scheme.size() + 3 + (host ? host->size() : 0) + 1 + k_port_digits);
        out += scheme;
        out += "://";
        append_host_and_port(out, *this);
        return out;
    }
    return "null";
}

std::string url_record::protocol() const {
    std::string out;
    out.reserve(scheme.size() + 1);
    out += scheme;
    out += ':';
    return out;
}

std::string url_record::host_text() const {
    if (!host) {
        return {};
    }
    std::string out;
    out.reserve(host->size() + 1 + k_port_digits);
    append_host_and_port(out, *this);
    return out;
}

std::string url_record::hostname() const { return host.value_or(std::string()); }

std::string url_record::port_text() const {
    std::string out;
    if (port) {
        append_port(out, *port);
    }
    return out;
}

std::string url_record::pathname() const {
    std::string out;
    out.reserve(path_length(*this));
    append_path(out, *this);
    return out;
}

std::string url_record::search() const {
    if (!query || query->empty()) {
        return {};
    }
    return with_prefix('?', *query);
}

std::string url_record::hash() const {
    if (!fragment || fragment->empty()) {
        return {};
    }
    return with_prefix('#', *fragment);
}

}  // namespace varn::url
