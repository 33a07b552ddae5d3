// A URL parser following the WHATWG URL Standard: the basic URL parser (no state override), the
// host parser, the URL serializer and origin serialization. Every navigation and every page
// command of the shell is decided on its output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varn::url {

// A parsed URL record; field meanings are the Standard's.
struct url_record {
    std::string scheme;                 // lower case, without ':'
    std::string username;               // percent-encoded
    std::string password;               // percent-encoded; empty means no password
    std::optional<std::string> host;    // serialized host (domain, IPv4, "[IPv6]", opaque, or "")
    std::optional<std::uint16_t> port;  // absent when none was given or it was the scheme's default
    bool opaque_path = false;           // true: path holds one opaque path segment in path[0]
    std::vector<std::string> path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    [[nodiscard]] std::string href() const;    // URL serializer
    [[nodiscard]] std::string origin() const;  // ASCII serialization of the origin, "null" when opaque
    // The URL API's getters (URL Standard, "API"):
    [[nodiscard]] std::string protocol() const;   // scheme + ":"
    [[nodiscard]] std::string host_text() const;  // host[:port]
    [[nodiscard]] std::string hostname() const;
    [[nodiscard]] std::string port_text() const;
    [[nodiscard]] std::string pathname() const;
    [[nodiscard]] std::string search() const;
    [[nodiscard]] std::string hash() const;

    friend bool operator==(const url_record&, const url_record&) = default;
};

// Parses input (arbitrary bytes, taken as UTF-8) against an optional base. Failure is nullopt.
[[nodiscard]] std::optional<url_record> parse(std::string_view input, const url_record* base = nullptr);

// Whether scheme (lower case, without ':') is one of the Standard's special schemes.
[[nodiscard]] bool is_special_scheme(std::string_view scheme);
// The scheme's default port; none for file and for every non-special scheme.
[[nodiscard]] std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace varn::url
