// What passes between the shell and the device agent: the request line and the answer's reading
// rules. Pure functions, no I/O.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "runtime_assertion.hpp"

namespace varn::agent_runtime {

// The request line: {"challenge":…,"origin":…,"schema_version":1} in compact JSON, followed by
// one line feed. JSON text is UTF-8, so a challenge or origin that is not valid UTF-8 cannot be
// written out: command_error::prepare.
[[nodiscard]] tl::expected<std::string, command_error> make_request_line(std::string_view origin,
                                                                         std::string_view challenge);

// Reads the agent's whole answer as one RuntimeAssertion: one JSON object with each of the eight
// members exactly once (others dropped), or an array of the eight values in declaration order,
// with only white space around it. Anything else is command_error::unreadable.
[[nodiscard]] tl::expected<RuntimeAssertion, command_error> read_answer(std::string_view answer);

// The record must carry schema version 1 and echo the request's origin and challenge byte for
// byte; otherwise command_error::unexpected.
[[nodiscard]] tl::expected<RuntimeAssertion, command_error> check_answer(RuntimeAssertion record,
                                                                         std::string_view origin,
                                                                         std::string_view challenge);

}  // namespace varn::agent_runtime
