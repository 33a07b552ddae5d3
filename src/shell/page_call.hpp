// One page call as it crosses from a page's bridge to the shell, read exactly as the page sent
// it. The page's strings are UTF-16 and may hold any code unit: a NUL, or a surrogate without its
// pair. The name crosses as a JSON string, so that every code unit of a well-formed name arrives
// (a C string would end at the NUL); the arguments cross as the JSON text the page made of them,
// in which a lone surrogate is an escape.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "page_call_limits.hpp"

namespace varn::shell {

// The name of a call from its JSON string: nullopt when the text is longer than a name within the
// limit can be, is not one JSON string, or holds a lone surrogate (the page's bridge refuses such
// names itself, so one arriving here comes from no bridge of ours).
[[nodiscard]] std::optional<std::string> read_command_name(std::string_view name_json);

// Whether an argument text is no longer than arguments within the limit can be.
[[nodiscard]] constexpr bool within_args_limit(std::string_view args_json) noexcept {
    return args_json.size() <= k_max_args_json_bytes;
}

// The page's argument text as JSON (discarded when it is not JSON). A string that holds a lone
// surrogate is not refused: it is kept as generalized UTF-8 (the surrogate encoded like any other
// code point), which no UTF-8 text contains, so that a command can tell it from text and answer
// it with its own sentence.
[[nodiscard]] nlohmann::json parse_page_arguments(std::string_view args_json);

}  // namespace varn::shell
