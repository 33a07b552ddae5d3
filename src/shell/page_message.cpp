#include "page_message.hpp"

#include <nlohmann/json.hpp>

#include "invoke_answer.hpp"
#include "page_call_limits.hpp"
#include "permissions.hpp"
#include "url.hpp"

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

std::size_t max_page_message_size() noexcept { return k_max_page_message; }

bool within_page_message_size(std::size_t utf16_code_units) noexcept {
    return utf16_code_units <= max_page_message_size();
}

namespace {

// The message as JSON when it is a call of this run's bridge (with the key and an integer id).
std::optional<json> parse_call(std::string_view text, std::string_view key_text) {
    if (text.size() > max_page_message_size()) return std::nullopt;
    json message = json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object()) return std::nullopt;
    const auto key = message.find("key");
    const auto id = message.find("id");
    if (key == message.end() || !key->is_string() || key->get_ref<const std::string&>() != key_text) {
        return std::nullopt;
    }
    if (id == message.end() || !id->is_number_integer()) return std::nullopt;
    return message;
}

}  // namespace

namespace {

// The call a message of this run's bridge makes, as the answer to an invoke call reads it; nullopt
// when its command is no string (refused without a name). The call refers into the message.
std::optional<invoke_call> call_of(const json& message, const page_message_context& context) {
    const auto command = message.find("command");
    const auto args = message.find("args");
    if (command == message.end() || !command->is_string()) return std::nullopt;
    invoke_call call{context.key,       context.source_address,
                     context.top_level, command->get_ref<const std::string&>(),
                     name_form::text,   std::nullopt};
    if (args != message.end() && args->is_string()) call.args_json = args->get_ref<const std::string&>();
    return call;
}

}  // namespace

std::optional<page_message_answer> run_page_message(std::string_view text, const page_message_context& context) {
    const auto message = parse_call(text, context.key);
    if (!message) return std::nullopt;
    const std::int64_t call_id = message->find("id")->get<std::int64_t>();
    const auto answer = [call_id](command_result result) {
        std::string reply = reply_text(call_id, result);
        return page_message_answer{std::move(reply), std::move(result)};
    };
    const auto call = call_of(*message, context);
    if (!call) return answer(refuse_call(""));
    auto result = answer_invoke({context.key, context.window, context.grants, context.handler}, *call);
    if (!result) return std::nullopt;
    return answer(std::move(*result));
}

page_message_judgement judge_page_message(std::string_view text, const page_message_context& context) {
    page_message_judgement judgement;
    const auto message = parse_call(text, context.key);
    if (!message) return judgement;
    const std::int64_t call_id = message->find("id")->get<std::int64_t>();
    const auto refused = [&judgement, call_id](const command_result& result) {
        judgement.what = page_message_judgement::kind::refused;
        judgement.reply = reply_text(call_id, result);
        return judgement;
    };
    const auto call = call_of(*message, context);
    if (!call) return refused(refuse_call(""));
    const auto verdict = judge_invoke({context.key, context.window, context.grants, context.handler}, *call);
    switch (verdict.what) {
        case invoke_judgement::kind::no_answer: return judgement;
        case invoke_judgement::kind::refused: return refused(verdict.refusal);
        case invoke_judgement::kind::permitted: judgement.what = page_message_judgement::kind::wait; break;
    }
    return judgement;
}

std::optional<std::string> answer_page_message(std::string_view text, const page_message_context& context) {
    auto answer = run_page_message(text, context);
    if (!answer) return std::nullopt;
    return std::move(answer->reply);
}

std::optional<page_message_call> read_page_message(std::string_view text, std::string_view key) {
    const auto message = parse_call(text, key);
    if (!message) return std::nullopt;
    page_message_call call{message->find("id")->get<std::int64_t>(), {}};
    if (const auto command = message->find("command"); command != message->end() && command->is_string())
        call.command = command->get<std::string>();
    return call;
}

std::string page_message_reply(std::int64_t id, const command_result& result) { return reply_text(id, result); }

bool from_shown_document(std::string_view source_address, const std::optional<std::string>& shown_address) {
    if (!shown_address) return false;
    const auto source = url::parse(source_address);
    const auto shown = url::parse(*shown_address);
    // The scheme, host and port: the origin of a web page, and the like of it for the shell's own
    // scheme, whose origin the URL Standard leaves opaque.
    if (!source || !shown || !source->host) return false;
    return source->scheme == shown->scheme && source->host == shown->host && source->port == shown->port;
}

std::string compose_bridge_script(std::string_view bridge_source, std::string_view key) {
    std::string script(bridge_source);
    while (!script.empty() && (script.back() == '\n' || script.back() == ';')) script.pop_back();
    script += '(';
    script += json(std::string(key)).dump();
    script += ", " + page_bridge_limits_json() + ");\n";
    return script;
}

std::string main_frame_only_script(std::string_view source) {
    std::string script = "if (globalThis === globalThis.top) {\n";
    script += source;
    script += "\n}\n";
    return script;
}

}  // namespace varn::shell
