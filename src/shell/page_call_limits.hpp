// What one page may put on the invoke channel, checked on the page's side before anything
// crosses to the UI process, and again where a message arrives. No command needs more: the
// longest name the shell knows is under 40 characters and the largest argument object, a
// runtime assertion's, holds a challenge of at most 512 bytes.
#pragma once

#include <cstddef>

namespace varn::shell {

// Longest command name, in UTF-16 code units as the page counts them.
inline constexpr std::size_t k_max_command_name = 256;
// Longest argument object, as JSON text in UTF-16 code units.
inline constexpr std::size_t k_max_args_json = 64 * 1024;
// Calls of one document that may wait for their answers at once; further calls are refused.
inline constexpr std::size_t k_max_calls_in_flight = 32;

}  // namespace varn::shell
