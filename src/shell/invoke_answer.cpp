#include "invoke_answer.hpp"

#include <string>

#include "page_call.hpp"
#include "page_call_limits.hpp"
#include "page_message.hpp"
#include "permissions.hpp"

namespace varn::shell {

std::optional<command_result> answer_invoke(const invoke_context& context, const invoke_call& call) {
    if (call.top_level && !from_shown_document(call.document_address, context.window.current_address()))
        return std::nullopt;
    if (call.key != context.run_key) return std::nullopt;
    std::optional<std::string> name;
    if (call.form == name_form::json_string) {
        name = read_command_name(call.name);  // its size first, then the JSON string
    } else if (call.name.size() <= utf8_bound(k_max_command_name)) {
        name = std::string(call.name);
    }
    if (!name) return refuse_call("");
    if (!call.args_json || !within_args_limit(*call.args_json)) return refuse_call(*name);
    const std::string_view label = context.window.label();
    const invoke_caller caller{label, label, call.document_address};
    const command_request request{*name, *call.args_json, context.window};
    return dispatch_command(request, caller, context.grants, context.handler);
}

}  // namespace varn::shell
