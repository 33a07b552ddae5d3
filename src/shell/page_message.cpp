#include "page_message.hpp"

#include <nlohmann/json.hpp>

#include "page_call_limits.hpp"
#include "permissions.hpp"

namespace varn::shell {
namespace {

using json = nlohmann::json;

// A reply around a result whose two sides are JSON texts made by the shell.
std::string reply_text(std::int64_t id, const command_result& result) {
    std::string text = R"({"id":)" + std::to_string(id);
    text += result ? R"(,"ok":true,"value":)" : R"(,"ok":false,"error":)";
    text += result ? *result : result.error();
    text += '}';
    return text;
}

}  // namespace

std::size_t max_page_message_size() noexcept {
    // Every code unit of the name and of the argument text may become a six-character escape,
    // and the argument text is escaped twice (once inside itself, once as a string).
    return 256 + 6 * k_max_command_name + 36 * k_max_args_json;
}

std::optional<std::string> answer_page_message(std::string_view text, const page_message_context& context) {
    if (text.size() > max_page_message_size()) return std::nullopt;
    const json message = json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object()) return std::nullopt;
    const auto key = message.find("key");
    const auto id = message.find("id");
    if (key == message.end() || !key->is_string() || key->get_ref<const std::string&>() != context.key) {
        return std::nullopt;
    }
    if (id == message.end() || !id->is_number_integer()) return std::nullopt;
    const std::int64_t call_id = id->get<std::int64_t>();

    const auto command = message.find("command");
    const auto args = message.find("args");
    if (command == message.end() || !command->is_string()) return reply_text(call_id, refuse_call(""));
    const std::string& name = command->get_ref<const std::string&>();
    if (args == message.end() || !args->is_string() || name.size() > 3 * k_max_command_name ||
        args->get_ref<const std::string&>().size() > 3 * k_max_args_json) {
        return reply_text(call_id, refuse_call(name));
    }
    const invoke_caller caller{context.window_label, context.window_label, context.source_address};
    const command_request request{name, args->get_ref<const std::string&>(), context.window};
    return reply_text(call_id, dispatch_command(request, caller, context.grants, context.handler));
}

std::string compose_bridge_script(std::string_view bridge_source, std::string_view key) {
    std::string script(bridge_source);
    while (!script.empty() && (script.back() == '\n' || script.back() == ';')) script.pop_back();
    script += '(';
    script += json(std::string(key)).dump();
    script += ", {name: " + std::to_string(k_max_command_name) + ", args: " + std::to_string(k_max_args_json) +
              ", inFlight: " + std::to_string(k_max_calls_in_flight) + "});\n";
    return script;
}

std::string main_frame_only_script(std::string_view source) {
    std::string script = "if (globalThis === globalThis.top) {\n";
    script += source;
    script += "\n}\n";
    return script;
}

}  // namespace varn::shell
