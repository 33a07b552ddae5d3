// What one page may put on the invoke channel, checked on the page's side before anything
// crosses to the UI process, and again where a message arrives. No command needs more: the
// longest name the shell knows is under 40 characters and the largest argument object, a
// runtime assertion's, holds a challenge of at most 512 bytes.
//
// Every limit of a page call is defined here, once: the page bridges get them as one object
// (page_bridge_limits_json), GTK's web process extension through its initialization data, and the
// UI process and the message decoder check the bounds derived from them below. This header needs
// nothing but the standard library, so that the web process extension can read it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace varn::shell {

// Longest command name, in UTF-16 code units as the page counts them.
inline constexpr std::size_t k_max_command_name = 256;
// Longest argument object, as JSON text in UTF-16 code units.
inline constexpr std::size_t k_max_args_json = 64 * 1024;
// Calls of one document that may wait for their answers at once; further calls are refused.
inline constexpr std::size_t k_max_calls_in_flight = 32;

// The longest UTF-8 text of so many UTF-16 code units: a code unit is at most three bytes (a
// surrogate pair, two code units, is four).
[[nodiscard]] constexpr std::size_t utf8_bound(std::size_t code_units) noexcept { return 3 * code_units; }
// The longest JSON string of so many UTF-16 code units: every code unit may be a six-character
// escape, within two quotation marks.
[[nodiscard]] constexpr std::size_t json_string_bound(std::size_t code_units) noexcept { return 6 * code_units + 2; }

// The longest texts a call within the limits can cross as: the name as a JSON string, the
// arguments as UTF-8 JSON text.
inline constexpr std::size_t k_max_command_name_json = json_string_bound(k_max_command_name);
inline constexpr std::size_t k_max_args_json_bytes = utf8_bound(k_max_args_json);
// The longest web message a bridge of this shell can post (WebView2): the name and the argument
// text at their limits, every code unit escaped, the argument text twice (once inside itself,
// once as a string), and room for the key, the id and the field names.
inline constexpr std::size_t k_max_page_message = 256 + 6 * k_max_command_name + 36 * k_max_args_json;

// The limits as the page bridges take them.
struct page_bridge_limits {
    std::uint32_t name = 0;       // longest command name
    std::uint32_t args = 0;       // longest argument JSON text
    std::uint32_t in_flight = 0;  // calls waiting for their answers at once
};
inline constexpr page_bridge_limits k_page_bridge_limits{static_cast<std::uint32_t>(k_max_command_name),
                                                         static_cast<std::uint32_t>(k_max_args_json),
                                                         static_cast<std::uint32_t>(k_max_calls_in_flight)};

// Whether a name (as a JSON string) and arguments (as UTF-8 JSON text) are no longer than a call
// within these limits can make them.
[[nodiscard]] constexpr bool within_call_bounds(const page_bridge_limits& limits, std::size_t name_json_size,
                                                std::size_t args_size) noexcept {
    return name_json_size <= json_string_bound(limits.name) && args_size <= utf8_bound(limits.args);
}

// The limits object a page bridge is called with, as JSON: {"name":…,"args":…,"inFlight":…}.
[[nodiscard]] inline std::string page_bridge_limits_json(const page_bridge_limits& limits = k_page_bridge_limits) {
    return "{\"name\":" + std::to_string(limits.name) + ",\"args\":" + std::to_string(limits.args) +
           ",\"inFlight\":" + std::to_string(limits.in_flight) + "}";
}

}  // namespace varn::shell
