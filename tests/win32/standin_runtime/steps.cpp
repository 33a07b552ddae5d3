#include "steps.hpp"

#include <array>
#include <utility>

namespace varn::standin {
namespace {

using json = nlohmann::json;

struct kind_entry {
    std::string_view name;
    step_kind kind;
};
constexpr std::array k_kinds = {
    kind_entry{"navigate", step_kind::navigate},
    kind_entry{"content", step_kind::content},
    kind_entry{"new_window", step_kind::new_window},
    kind_entry{"message", step_kind::message},
    kind_entry{"resource", step_kind::resource},
    kind_entry{"download", step_kind::download},
    kind_entry{"frame", step_kind::frame},
    kind_entry{"frame_destroyed", step_kind::frame_destroyed},
    kind_entry{"process_failed", step_kind::process_failed},
    kind_entry{"load_failed", step_kind::load_failed},
    kind_entry{"wait", step_kind::wait},
    kind_entry{"wait_for_file", step_kind::wait_for_file},
    kind_entry{"close", step_kind::close},
};

// The names of COREWEBVIEW2_WEB_RESOURCE_CONTEXT's values, in the enumeration's order.
constexpr std::array<std::string_view, 17> k_contexts = {
    "all",          "document",
    "stylesheet",   "image",
    "media",        "font",
    "script",       "xhr",
    "fetch",        "text_track",
    "event_source", "websocket",
    "manifest",     "signed_exchange",
    "ping",         "csp_violation_report",
    "other",
};

// The names of COREWEBVIEW2_PROCESS_FAILED_KIND's values, in the enumeration's order.
constexpr std::array<std::string_view, 4> k_process_kinds = {
    "browser_process_exited",
    "render_process_exited",
    "render_process_unresponsive",
    "frame_render_process_exited",
};

// The names of COREWEBVIEW2_WEB_ERROR_STATUS's values, in the enumeration's order.
constexpr std::array<std::string_view, 20> k_error_statuses = {
    "unknown",
    "certificate_common_name_is_incorrect",
    "certificate_expired",
    "client_certificate_contains_errors",
    "certificate_revoked",
    "certificate_is_invalid",
    "server_unreachable",
    "timeout",
    "error_http_invalid_server_response",
    "connection_aborted",
    "connection_reset",
    "disconnected",
    "cannot_connect",
    "host_name_not_resolved",
    "operation_canceled",
    "redirect_failed",
    "unexpected_error",
    "valid_authentication_credentials_required",
    "valid_proxy_authentication_required",
    "not_yet_known",
};

bool is_string(const json& line, const char* name) { return line.contains(name) && line[name].is_string(); }
bool is_optional(const json& line, const char* name, json::value_t type) {
    return !line.contains(name) || line[name].type() == type;
}

// What is wrong with a step's fields, or an empty text.
std::string check(step_kind kind, const json& line) {
    const auto boolean = json::value_t::boolean;
    const auto text = json::value_t::string;
    switch (kind) {
        case step_kind::navigate:
            if (!is_string(line, "uri")) return "a navigation needs \"uri\"";
            if (!is_optional(line, "redirected", boolean) || !is_optional(line, "user", boolean) ||
                !is_optional(line, "pending", boolean) || !is_optional(line, "same_document", boolean) ||
                !is_optional(line, "frame", text)) {
                return "\"redirected\", \"user\", \"pending\", \"same_document\": true or false; \"frame\": a name";
            }
            if (line.contains("frame") && (line.contains("pending") || line.contains("same_document")))
                return "\"pending\" and \"same_document\" are for top-level navigations";
            return {};
        case step_kind::content:
            if (!is_optional(line, "error_page", boolean)) return "\"error_page\" is true or false";
            return {};
        case step_kind::new_window:
            if (!is_string(line, "uri")) return "a new-window request needs \"uri\"";
            if (!is_optional(line, "user", boolean)) return "\"user\" is true or false";
            return {};
        case step_kind::message:
            if (is_string(line, "text") == is_string(line, "json")) return "a message has either \"text\" or \"json\"";
            if (!is_optional(line, "frame", text) || !is_optional(line, "source", text)) {
                return "\"frame\" and \"source\" are texts";
            }
            if (!is_optional(line, "stale", boolean)) return "\"stale\" is true or false";
            if (line.contains("stale") && (line.contains("frame") || !line.contains("source")))
                return "a stale message is a top-level one with its \"source\"";
            return {};
        case step_kind::resource:
            if (!is_string(line, "uri")) return "a resource request needs \"uri\"";
            if (!is_optional(line, "method", text)) return "\"method\" is a text";
            if (line.contains("context") && !resource_context(line["context"])) return "unknown \"context\"";
            return {};
        case step_kind::download:
            if (!is_string(line, "uri")) return "a download needs \"uri\"";
            return {};
        case step_kind::frame:
        case step_kind::frame_destroyed:
            if (!is_string(line, "name")) return "a frame step needs \"name\"";
            return {};
        case step_kind::process_failed:
            if (!is_string(line, "kind") || !process_failed_kind(line["kind"].get<std::string>())) {
                return "a process failure needs \"kind\", as \"render_process_exited\"";
            }
            return {};
        case step_kind::load_failed:
            if (!is_string(line, "status") || !web_error_status(line["status"].get<std::string>())) {
                return "a failed load needs \"status\", as \"connection_reset\"";
            }
            return {};
        case step_kind::wait:
            if (!line.contains("ms") || !line["ms"].is_number_unsigned()) return "a wait needs \"ms\", 0 or more";
            return {};
        case step_kind::wait_for_file:
            if (!is_string(line, "path")) return "a wait for a file needs \"path\"";
            return {};
        case step_kind::close: return {};
    }
    return "unknown step";
}

}  // namespace

script parse_script(std::string_view text) {
    script result;
    std::size_t number = 0;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line_text = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++number;
        while (!line_text.empty() && (line_text.back() == '\r' || line_text.back() == ' ')) line_text.remove_suffix(1);
        if (line_text.empty()) continue;
        const auto fail = [&](std::string_view why) {
            result.errors.push_back("line " + std::to_string(number) + ": " + std::string(why));
        };
        json line = json::parse(line_text, nullptr, false);
        if (line.is_discarded() || !line.is_object() || !is_string(line, "do")) {
            fail("not a JSON object with \"do\"");
            continue;
        }
        const std::string& name = line["do"].get_ref<const std::string&>();
        const kind_entry* found = nullptr;
        for (const auto& entry : k_kinds) {
            if (entry.name == name) found = &entry;
        }
        if (found == nullptr) {
            fail("unknown step \"" + name + "\"");
            continue;
        }
        if (auto problem = check(found->kind, line); !problem.empty()) {
            fail(problem);
            continue;
        }
        result.steps.push_back(step{found->kind, std::move(line), name});
    }
    return result;
}

std::optional<std::string> bridge_key(std::string_view bridge_script) {
    // The script's last call: the expression's closing parenthesis, then the key as a JSON string.
    const auto call = bridge_script.rfind(")(\"");
    if (call == std::string_view::npos) return std::nullopt;
    const auto open = call + 2;
    std::size_t at = open + 1;
    while (at < bridge_script.size() && bridge_script[at] != '"') at += bridge_script[at] == '\\' ? 2 : 1;
    if (at >= bridge_script.size()) return std::nullopt;
    const json key = json::parse(bridge_script.substr(open, at + 1 - open), nullptr, false);
    if (key.is_discarded() || !key.is_string()) return std::nullopt;
    return key.get<std::string>();
}

std::string with_key(std::string_view text, std::string_view key) {
    const std::string quoted = json(std::string(key)).dump();
    const std::string_view inside = std::string_view(quoted).substr(1, quoted.size() - 2);
    constexpr std::string_view k_placeholder = "{{key}}";
    std::string result;
    for (;;) {
        const auto at = text.find(k_placeholder);
        result += text.substr(0, at);
        if (at == std::string_view::npos) return result;
        result += inside;
        text.remove_prefix(at + k_placeholder.size());
    }
}

std::optional<int> resource_context(const json& value) {
    if (value.is_number_unsigned() && value.get<std::uint64_t>() < k_contexts.size()) return value.get<int>();
    if (!value.is_string()) return std::nullopt;
    for (std::size_t i = 0; i < k_contexts.size(); ++i) {
        if (k_contexts[i] == value.get_ref<const std::string&>()) return static_cast<int>(i);
    }
    return std::nullopt;
}

std::optional<int> process_failed_kind(std::string_view name) noexcept {
    for (std::size_t i = 0; i < k_process_kinds.size(); ++i) {
        if (k_process_kinds[i] == name) return static_cast<int>(i);
    }
    return std::nullopt;
}

std::optional<int> web_error_status(std::string_view name) noexcept {
    for (std::size_t i = 0; i < k_error_statuses.size(); ++i) {
        if (k_error_statuses[i] == name) return static_cast<int>(i);
    }
    return std::nullopt;
}

std::string_view resource_context_name(int context) noexcept {
    if (context < 0 || static_cast<std::size_t>(context) >= k_contexts.size()) return "unknown";
    return k_contexts[static_cast<std::size_t>(context)];
}

}  // namespace varn::standin
