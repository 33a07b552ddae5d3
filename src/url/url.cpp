// The URL Standard's basic URL parser (without state override), the URL serializer, origin
// serialization and the URL API's getters. The parser runs over UTF-8 bytes: every code point
// that it tests for is ASCII, and every percent-encode set contains all non-ASCII code points,
// so working on the bytes of valid UTF-8 gives the same result as working on code points.
#include "url.hpp"

#include <cstddef>
#include <cstdint>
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
    scheme,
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
bool is_windows_drive_letter(std::string_view s)
{
    return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s)
{
    return is_windows_drive_letter(s) && s[1] == ':';
}

// URL Standard, starts with a Windows drive letter.
bool starts_with_windows_drive_letter(std::string_view s)
{
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) {
        return false;
    }
    if (s.size() == 2) {
        return true;
    }
    const char third = s[2];
    return third == '/' || third == '\\' || third == '?' || third == '#';
}

bool equals_ascii_ci(std::string_view a, std::string_view lower)
{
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

bool is_single_dot_segment(std::string_view s) { return s == "." || equals_ascii_ci(s, "%2e"); }

bool is_double_dot_segment(std::string_view s)
{
    return s == ".." || equals_ascii_ci(s, ".%2e") || equals_ascii_ci(s, "%2e.") || equals_ascii_ci(s, "%2e%2e");
}

// URL Standard, special schemes and their default ports (file has a null default port).
struct scheme_info {
    bool special = false;
    std::optional<std::uint16_t> default_port;
};

scheme_info info_of(std::string_view scheme)
{
    if (scheme == "http" || scheme == "ws") {
        return {true, 80};
    }
    if (scheme == "https" || scheme == "wss") {
        return {true, 443};
    }
    if (scheme == "ftp") {
        return {true, 21};
    }
    if (scheme == "file") {
        return {true, std::nullopt};
    }
    return {};
}

// URL Standard, shorten a URL's path.
void shorten_path(url_record& url)
{
    if (url.scheme == "file" && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0])) {
        return;
    }
    if (!url.path.empty()) {
        url.path.pop_back();
    }
}

// Removes leading and trailing C0 control or space, and every ASCII tab or newline.
std::string preprocess(std::string_view input)
{
    std::size_t begin = 0;
    std::size_t end = input.size();
    while (begin < end && is_c0_control_or_space(static_cast<unsigned char>(input[begin]))) {
        ++begin;
    }
    while (end > begin && is_c0_control_or_space(static_cast<unsigned char>(input[end - 1]))) {
        --end;
    }
    std::string out;
    out.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
        const char c = input[i];
        if (c != '\t' && c != '\n' && c != '\r') {
            out += c;
        }
    }
    return out;
}

class parser {
public:
    parser(std::string input, const url_record* base) : m_input(std::move(input)), m_base(base) {}

    std::optional<url_record> run();

private:
    [[nodiscard]] int at(std::ptrdiff_t i) const
    {
        return (i >= 0 && static_cast<std::size_t>(i) < m_input.size()) ? static_cast<unsigned char>(m_input[static_cast<std::size_t>(i)])
                                                                          : k_eof;
    }
    // The input after the current code point ("remaining").
    [[nodiscard]] std::string_view remaining() const
    {
        const auto next = static_cast<std::size_t>(m_pointer + 1);
        return next < m_input.size() ? std::string_view(m_input).substr(next) : std::string_view();
    }
    [[nodiscard]] std::string_view from_pointer() const
    {
        const auto here = static_cast<std::size_t>(m_pointer);
        return here < m_input.size() ? std::string_view(m_input).substr(here) : std::string_view();
    }
    [[nodiscard]] bool special() const { return m_special; }
    void set_scheme(std::string scheme)
    {
        m_url.scheme = std::move(scheme);
        m_special = info_of(m_url.scheme).special;
    }

    void finish_opaque_path();

    std::string m_input;
    const url_record* m_base;
    url_record m_url;
    std::ptrdiff_t m_pointer = 0;
    bool m_special = false;  // whether m_url.scheme is special, kept with the scheme
};

void parser::finish_opaque_path()
{
    // An opaque path never ends in a space, so that the serialized URL parses back to the same
    // URL whatever follows it.
    std::string& p = m_url.path[0];
    while (!p.empty() && p.back() == ' ') {
        p.pop_back();
    }
}

std::optional<url_record> parser::run()
{
    parse_state state = parse_state::scheme_start;
    std::string buffer;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;

    for (;;) {
        const int c = at(m_pointer);
        switch (state) {
        case parse_state::scheme_start:
            if (c != k_eof && is_ascii_alpha(static_cast<unsigned char>(c))) {
                buffer += static_cast<char>(to_ascii_lower(static_cast<unsigned char>(c)));
                state = parse_state::scheme;
            } else {
                state = parse_state::no_scheme;
                --m_pointer;
            }
            break;

        case parse_state::scheme:
            if (c != k_eof && (is_ascii_alpha(static_cast<unsigned char>(c)) || is_ascii_digit(static_cast<unsigned char>(c)) ||
                               c == '+' || c == '-' || c == '.')) {
                buffer += static_cast<char>(to_ascii_lower(static_cast<unsigned char>(c)));
            } else if (c == ':') {
                set_scheme(std::move(buffer));
                buffer.clear();
                if (m_url.scheme == "file") {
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
                buffer.clear();
                state = parse_state::no_scheme;
                m_pointer = -1;
            }
            break;

        case parse_state::no_scheme:
            if (m_base == nullptr || (m_base->opaque_path && c != '#')) {
                return std::nullopt;
            }
            if (m_base->opaque_path && c == '#') {
                set_scheme(m_base->scheme);
                m_url.path = m_base->path;
                m_url.opaque_path = true;
                m_url.query = m_base->query;
                m_url.fragment = std::string();
                state = parse_state::fragment;
            } else if (m_base->scheme != "file") {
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

        case parse_state::authority:
            if (c == '@') {
                if (at_sign_seen) {
                    buffer.insert(0, "%40");
                }
                at_sign_seen = true;
                for (const char b : buffer) {
                    if (b == ':' && !password_token_seen) {
                        password_token_seen = true;
                        continue;
                    }
                    append_encoded(password_token_seen ? m_url.password : m_url.username, static_cast<unsigned char>(b),
                                   k_userinfo_set);
                }
                buffer.clear();
            } else if (c == k_eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                if (at_sign_seen && buffer.empty()) {
                    return std::nullopt;
                }
                m_pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                buffer.clear();
                state = parse_state::host;
            } else {
                buffer += static_cast<char>(c);
            }
            break;

        case parse_state::host:
            if (c == ':' && !inside_brackets) {
                if (buffer.empty()) {
                    return std::nullopt;
                }
                auto host = parse_host(buffer, !special());
                if (!host) {
                    return std::nullopt;
                }
                m_url.host = std::move(*host);
                buffer.clear();
                state = parse_state::port;
            } else if (c == k_eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                --m_pointer;
                if (special() && buffer.empty()) {
                    return std::nullopt;
                }
                auto host = parse_host(buffer, !special());
                if (!host) {
                    return std::nullopt;
                }
                m_url.host = std::move(*host);
                buffer.clear();
                state = parse_state::path_start;
            } else {
                if (c == '[') {
                    inside_brackets = true;
                } else if (c == ']') {
                    inside_brackets = false;
                }
                buffer += static_cast<char>(c);
            }
            break;

        case parse_state::port:
            if (c != k_eof && is_ascii_digit(static_cast<unsigned char>(c))) {
                buffer += static_cast<char>(c);
            } else if (c == k_eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                if (!buffer.empty()) {
                    std::uint32_t port = 0;
                    for (const char d : buffer) {
                        port = port * 10 + static_cast<std::uint32_t>(d - '0');
                        if (port > 65535) {
                            return std::nullopt;
                        }
                    }
                    const auto value = static_cast<std::uint16_t>(port);
                    if (info_of(m_url.scheme).default_port == value) {
                        m_url.port.reset();
                    } else {
                        m_url.port = value;
                    }
                    buffer.clear();
                }
                state = parse_state::path_start;
                --m_pointer;
            } else {
                return std::nullopt;
            }
            break;

        case parse_state::file:
            set_scheme("file");
            m_url.host = std::string();
            if (c == '/' || c == '\\') {
                state = parse_state::file_slash;
            } else if (m_base != nullptr && m_base->scheme == "file") {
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
                if (m_base != nullptr && m_base->scheme == "file") {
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

        case parse_state::file_host:
            if (c == k_eof || c == '/' || c == '\\' || c == '?' || c == '#') {
                --m_pointer;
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
                        return std::nullopt;
                    }
                    if (*host == "localhost") {
                        host->clear();
                    }
                    m_url.host = std::move(*host);
                    buffer.clear();
                    state = parse_state::path_start;
                }
            } else {
                buffer += static_cast<char>(c);
            }
            break;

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

        case parse_state::path:
            if (c == k_eof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
                const bool slash = c == '/' || (special() && c == '\\');
                if (is_double_dot_segment(buffer)) {
                    shorten_path(m_url);
                    if (!slash) {
                        m_url.path.emplace_back();
                    }
                } else if (is_single_dot_segment(buffer) && !slash) {
                    m_url.path.emplace_back();
                } else if (!is_single_dot_segment(buffer)) {
                    if (m_url.scheme == "file" && m_url.path.empty() && is_windows_drive_letter(buffer)) {
                        buffer[1] = ':';
                    }
                    m_url.path.push_back(std::move(buffer));
                }
                buffer.clear();
                if (c == '?') {
                    m_url.query = std::string();
                    state = parse_state::query;
                } else if (c == '#') {
                    m_url.fragment = std::string();
                    state = parse_state::fragment;
                }
            } else {
                append_encoded(buffer, static_cast<unsigned char>(c), k_path_set);
            }
            break;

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
                append_encoded(m_url.path[0], static_cast<unsigned char>(c), k_c0_control_set);
            }
            break;

        case parse_state::query:
            if (c == '#' || c == k_eof) {
                append_encoded(*m_url.query, buffer, special() ? k_special_query_set : k_query_set);
                buffer.clear();
                if (c == '#') {
                    m_url.fragment = std::string();
                    state = parse_state::fragment;
                }
            } else {
                buffer += static_cast<char>(c);
            }
            break;

        case parse_state::fragment:
            if (c != k_eof) {
                append_encoded(*m_url.fragment, static_cast<unsigned char>(c), k_fragment_set);
            }
            break;
        }

        if (at(m_pointer) == k_eof && m_pointer >= 0) {
            break;
        }
        ++m_pointer;
    }
    return std::move(m_url);
}

void append_path(std::string& out, const url_record& url)
{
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

}  // namespace

std::optional<url_record> parse(std::string_view input, const url_record* base)
{
    return parser(preprocess(to_valid_utf8(input)), base).run();
}

bool is_special_scheme(std::string_view scheme) { return info_of(scheme).special; }

std::optional<std::uint16_t> default_port(std::string_view scheme) { return info_of(scheme).default_port; }

std::string url_record::href() const
{
    // URL Standard, URL serializer.
    std::string out = scheme;
    out += ':';
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) {
                out += ':';
                out += password;
            }
            out += '@';
        }
        out += *host;
        if (port) {
            out += ':';
            out += std::to_string(*port);
        }
    }
    if (!host && !opaque_path && path.size() > 1 && path[0].empty()) {
        out += "/.";
    }
    append_path(out, *this);
    if (query) {
        out += '?';
        out += *query;
    }
    if (fragment) {
        out += '#';
        out += *fragment;
    }
    return out;
}

std::string url_record::origin() const
{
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
        std::string out = scheme;
        out += "://";
        out += host.value_or(std::string());
        if (port) {
            out += ':';
            out += std::to_string(*port);
        }
        return out;
    }
    return "null";
}

std::string url_record::protocol() const { return scheme + ":"; }

std::string url_record::host_text() const
{
    if (!host) {
        return {};
    }
    if (!port) {
        return *host;
    }
    return *host + ":" + std::to_string(*port);
}

std::string url_record::hostname() const { return host.value_or(std::string()); }

std::string url_record::port_text() const { return port ? std::to_string(*port) : std::string(); }

std::string url_record::pathname() const
{
    std::string out;
    append_path(out, *this);
    return out;
}

std::string url_record::search() const
{
    if (!query || query->empty()) {
        return {};
    }
    return "?" + *query;
}

std::string url_record::hash() const
{
    if (!fragment || fragment->empty()) {
        return {};
    }
    return "#" + *fragment;
}

}  // namespace varn::url
