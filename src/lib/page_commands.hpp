// The application's page command handler: it takes exactly one command, runtime_assertion.
#pragma once

#include <chrono>
#include <optional>

#include "shell.hpp"

namespace varn {

// nullopt for any command name other than runtime_assertion. The challenge argument must be a
// JSON string; otherwise the call fails with the shell's own argument error.
[[nodiscard]] std::optional<shell::command_result> handle_page_command(const shell::command_request& request);

// The longest a call of the handler runs: its one slow step, the device agent's exchange, ends at
// the agent's bound.
[[nodiscard]] std::chrono::milliseconds page_command_time_bound() noexcept;

}  // namespace varn
