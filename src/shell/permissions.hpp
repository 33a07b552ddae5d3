// The permission layer for page commands: which calling page may reach which command. A pure
// function of the call and the grant table; the backend only supplies who called, from what it
// knows natively (the frame and the view), never from the message.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "grants.hpp"
#include "shell.hpp"

namespace varn::shell {

enum class origin_class : std::uint8_t { local, remote };

// The shell's own command groups. Their commands are named "shell:" + group + "." + command.
enum class builtin_group : std::uint8_t { app, event, image, menu, path, resources, tray, webview, window };

[[nodiscard]] std::string_view group_name(builtin_group g) noexcept;
// The group of a built-in command, or nullopt for any other name (an application command).
[[nodiscard]] std::optional<builtin_group> builtin_command_group(std::string_view command) noexcept;
// Every built-in command name, for tests and diagnostics.
[[nodiscard]] std::span<const std::string_view> builtin_commands() noexcept;

// Local: the shell's local origin, varn://localhost/ (is_local_origin). Everything else, another
// host of the shell's scheme and an address that does not parse among it, is remote.
[[nodiscard]] origin_class classify_origin(std::string_view page_address);

struct invoke_caller {
    std::string_view window_label;
    std::string_view webview_label;
    std::string_view page_address;  // the address of the frame that called
};

[[nodiscard]] std::string not_allowed_text(std::string_view command);  // "Command X not allowed by ACL"
[[nodiscard]] std::string not_found_text(std::string_view command);    // "Command X not found"
// "Command X not run: too many calls waiting": a window's calls waiting are at their bound.
[[nodiscard]] std::string busy_text(std::string_view command);

// The refusal of a call that the backend could not attribute to a page (a message it cannot
// read, or one that does not come from its own page bridge): not allowed, as a JSON string.
[[nodiscard]] command_result refuse_call(std::string_view command);
// The answer to a permitted call that finds the window's waiting calls at their bound.
[[nodiscard]] command_result refuse_busy(std::string_view command);

// Steps 1 to 3 of a call: classify, decide whether the gate applies, look for a grant. The error
// is the refusal's text.
[[nodiscard]] tl::expected<void, std::string> check_permission(std::string_view command, const invoke_caller& caller,
                                                               std::span<const config::grant> grants);

// The refusal a call gets from the permission layer, as the page receives it (a JSON string);
// nullopt when the call may reach its command.
[[nodiscard]] std::optional<command_result> permission_refusal(std::string_view command, const invoke_caller& caller,
                                                               std::span<const config::grant> grants);

// A whole call: the permission check, then the handler; a command no handler takes is "not
// found". Refusals come back as JSON strings, like every error value the page sees.
[[nodiscard]] command_result dispatch_command(const command_request& request, const invoke_caller& caller,
                                              std::span<const config::grant> grants, const command_handler& handler);

// Whether the page at page_address, in the window labelled window_label, is one that the grant
// table names there: a page the application trusts in that window. The shell gives such a page,
// and no other, what reaches beyond its own document: printing and script dialogs. A local page
// is none (the grants name remote origins only).
[[nodiscard]] bool is_granted_page(std::string_view window_label, std::string_view page_address,
                                   std::span<const config::grant> grants);

// The shell's own argument errors, which the page receives instead of any command's sentence.
[[nodiscard]] std::string argument_error_text(std::string_view command, std::string_view key, std::string_view problem);

}  // namespace varn::shell
