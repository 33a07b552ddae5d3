/*
 * Turns a page call into silence, a refusal or a result, with one reader shared by both public
 * functions. read() settles the first two outcomes or hands on a name; judge_invoke then stops at
 * the permission check, while answer_invoke goes on to dispatch_command with the handler. Nothing
 * is kept between the two, so a call judged on arrival is read again in full when it is answered.
 */
#include "invoke_answer.hpp"

#include <string>
#include <utility>

#include "page_call.hpp"
#include "page_call_limits.hpp"
#include "page_message.hpp"
#include "permissions.hpp"

namespace varn::shell {

namespace {

// Steps 1 to 4: the call's name once it may be read, or what answers it instead (nothing at all,
// or a refusal).
struct read_call {
    std::optional<std::string> name;
    std::optional<command_result> answer;  // set when there is no name to go on with
    bool no_answer = false;
};

read_call read(const invoke_context& context, const invoke_call& call) {
    // Only a top-level call is compared with the shown document; for others the address is not
    // checked here, merely passed on as part of the caller.
    if (call.top_level && !from_shown_document(call.document_address, context.window.current_address()))
        return {.name = std::nullopt, .answer = std::nullopt, .no_answer = true};
    if (call.key != context.run_key) return {.name = std::nullopt, .answer = std::nullopt, .no_answer = true};
    // Stays empty when a plain text is longer than utf8_bound(k_max_command_name) bytes or
    // read_command_name yields nothing; both cases meet in the nameless refusal below.
    std::optional<std::string> name;
    if (call.form == name_form::json_string) {
        name = read_command_name(call.name);  // its size first, then the JSON string
    } else if (call.name.size() <= utf8_bound(k_max_command_name)) {
        name = std::string(call.name);
    }
    if (!name) return {.name = std::nullopt, .answer = refuse_call(""), .no_answer = false};
    // The presence test must come first, as the limit check dereferences the arguments. A name
    // leaves this function only once both have passed.
    if (!call.args_json || !within_args_limit(*call.args_json))
        return {.name = std::nullopt, .answer = refuse_call(*name), .no_answer = false};
    return {.name = std::move(name), .answer = std::nullopt, .no_answer = false};
}

}  // namespace

std::optional<command_result> answer_invoke(const invoke_context& context, const invoke_call& call) {
    auto readable = read(context, call);
    if (readable.no_answer) return std::nullopt;
    if (!readable.name) return std::move(readable.answer);
    const std::string_view label = context.window.label();
    const invoke_caller caller{label, label, call.document_address};
    // Both dereferences rely on read(): a name is present only if args_json was set and within its
    // limit.
    const command_request request{*readable.name, *call.args_json, context.window};
    return dispatch_command(request, caller, context.grants, context.handler);
}

invoke_judgement judge_invoke(const invoke_context& context, const invoke_call& call) {
    auto readable = read(context, call);
    invoke_judgement judgement;
    // The judgement still has its default kind here, no_answer.
    if (readable.no_answer) return judgement;
    if (!readable.name) {
        judgement.what = invoke_judgement::kind::refused;
        judgement.refusal = std::move(*readable.answer);
        return judgement;
    }
    const std::string_view label = context.window.label();
    const invoke_caller caller{label, label, call.document_address};
    // A value here is the refusal itself; an empty result means the call is permitted.
    if (auto refusal = permission_refusal(*readable.name, caller, context.grants)) {
        judgement.what = invoke_judgement::kind::refused;
        judgement.refusal = std::move(*refusal);
        return judgement;
    }
    judgement.what = invoke_judgement::kind::permitted;
    return judgement;
}

}  // namespace varn::shell
