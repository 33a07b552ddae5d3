#include "page_commands.hpp"

#include <nlohmann/json.hpp>

#include "page_call.hpp"
#include "permissions.hpp"
#include "runtime_assertion.hpp"

namespace varn {

std::optional<shell::command_result> handle_page_command(const shell::command_request& request) {
    constexpr std::string_view name = "runtime_assertion";
    if (request.name != name) return std::nullopt;

    // A lone surrogate in the arguments is kept, not refused: in the challenge it is the command's
    // own failure, anywhere else it changes nothing.
    const auto args = shell::parse_page_arguments(request.args_json);
    const auto refuse = [&](std::string_view problem) -> shell::command_result {
        return tl::unexpected(nlohmann::json(shell::argument_error_text(name, "challenge", problem)).dump());
    };
    if (!args.is_object()) return refuse("the arguments are not an object");
    const auto challenge = args.find("challenge");
    if (challenge == args.end()) return refuse("missing required key challenge");
    if (!challenge->is_string()) return refuse("expected a string");

    // The command reads the address of the document the calling window shows itself; the page's
    // arguments carry none.
    const std::optional<std::string> address = request.window.current_address();
    const std::optional<std::string_view> address_view =
        address ? std::optional<std::string_view>(*address) : std::nullopt;
    auto record = agent_runtime::runtime_assertion(address_view, challenge->get_ref<const std::string&>());
    if (!record) return tl::unexpected(agent_runtime::to_page_json(record.error()));
    return agent_runtime::to_page_json(*record);
}

std::chrono::milliseconds page_command_time_bound() noexcept { return agent_runtime::agent_limits{}.deadline; }

}  // namespace varn
