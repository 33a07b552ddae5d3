#include "steps.hpp"

#include <array>
#include <initializer_list>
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
    kind_entry{"answer", step_kind::answer},
    kind_entry{"key", step_kind::key},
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

// The names of COREWEBVIEW2_KEY_EVENT_KIND's values, in the enumeration's order.
constexpr std::array<std::string_view, 4> k_key_kinds = {"key_down", "key_up", "system_key_down", "system_key_up"};

// Virtual-key codes by the names a script may give them, beside single letters and digits (their
// upper-case ASCII codes) and F1 to F24.
struct key_name {
    std::string_view name;
    unsigned code;
};
constexpr std::array k_key_names = {
    key_name{"Backspace", 0x08},
    key_name{"Tab", 0x09},
    key_name{"Enter", 0x0D},
    key_name{"Escape", 0x1B},
    key_name{"Space", 0x20},
    key_name{"PageUp", 0x21},
    key_name{"PageDown", 0x22},
    key_name{"End", 0x23},
    key_name{"Home", 0x24},
    key_name{"Left", 0x25},
    key_name{"Up", 0x26},
    key_name{"Right", 0x27},
    key_name{"Down", 0x28},
    key_name{"Delete", 0x2E},
    key_name{"Numpad0", 0x60},
    key_name{"Add", 0x6B},
    key_name{"Subtract", 0x6D},
    key_name{"BrowserBack", 0xA6},
    key_name{"BrowserForward", 0xA7},
    key_name{"BrowserRefresh", 0xA8},
    key_name{"Plus", 0xBB},
    key_name{"Minus", 0xBD},
};

bool is_string(const json& line, const char* name) { return line.contains(name) && line[name].is_string(); }
bool is_optional(const json& line, const char* name, json::value_t type) {
    return !line.contains(name) || line[name].type() == type;
}
bool is_status_name(const json& line, const char* name) {
    return is_string(line, name) && web_error_status(line[name].get<std::string>()).has_value();
}
// An HTTP status as a step gives it.
bool is_http_status(const json& line, const char* name) {
    return line.contains(name) && line[name].is_number_unsigned() && line[name].get<std::uint64_t>() >= 100 &&
           line[name].get<std::uint64_t>() <= 599;
}
bool has(const json& line, std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (line.contains(name)) return true;
    return false;
}

std::string check_navigation(const json& line) {
    const auto boolean = json::value_t::boolean;
    if (!is_string(line, "uri")) return "a navigation needs \"uri\"";
    for (const char* name : {"redirected", "user", "pending", "same_document", "download"}) {
        if (!is_optional(line, name, boolean))
            return "\"redirected\", \"user\", \"pending\", \"same_document\", \"download\": true or false";
    }
    if (!is_optional(line, "frame", json::value_t::string)) return "\"frame\" is a name";
    if (line.contains("status") && !is_http_status(line, "status")) return "\"status\" is an HTTP status, 100 to 599";
    if (line.contains("fail") && !is_status_name(line, "fail"))
        return "\"fail\" is a web error status, as \"cannot_connect\"";
    const bool same_document = line.value("same_document", false);
    const bool download = line.value("download", false);
    if (line.contains("frame") && has(line, {"pending", "same_document", "download", "status", "fail"}))
        return "\"pending\", \"same_document\", \"download\", \"status\" and \"fail\" are for top-level navigations";
    if (same_document && has(line, {"pending", "download", "status", "fail", "redirected"}))
        return "a same-document navigation has no other outcome and is never redirected";
    if (download && has(line, {"pending", "status", "fail"})) return "a download has no other outcome";
    if (line.contains("fail") && has(line, {"pending", "status"}))
        return "a navigation that fails has no status and does not wait (a pending one fails with load_failed)";
    return {};
}

std::string check_key(const json& line) {
    if (!line.contains("vk") || !virtual_key(line["vk"]))
        return "a key needs \"vk\", a virtual-key code or a name as \"F5\"";
    if (line.contains("kind")) {
        bool known = false;
        for (const auto name : k_key_kinds) known = known || (line["kind"].is_string() && line["kind"] == name);
        if (!known) return "\"kind\" is key_down, key_up, system_key_down or system_key_up";
    }
    for (const char* name : {"ctrl", "shift", "alt", "repeat"}) {
        if (!is_optional(line, name, json::value_t::boolean))
            return "\"ctrl\", \"shift\", \"alt\", \"repeat\": true or false";
    }
    return {};
}

// What is wrong with a step's fields, or an empty text.
std::string check(step_kind kind, const json& line) {
    const auto boolean = json::value_t::boolean;
    const auto text = json::value_t::string;
    switch (kind) {
        case step_kind::navigate: return check_navigation(line);
        case step_kind::content:
            if (!is_optional(line, "error_page", boolean)) return "\"error_page\" is true or false";
            if (line.contains("fail") && !is_status_name(line, "fail"))
                return "\"fail\" is a web error status, as \"cannot_connect\"";
            if (line.contains("fail") && line.contains("error_page")) return "either \"error_page\" or \"fail\"";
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
            if (!is_string(line, "name")) return "a frame step needs \"name\"";
            if (!is_optional(line, "parent", text)) return "\"parent\" is a frame's name";
            return {};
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
        case step_kind::answer: {
            const bool outcome =
                is_string(line, "outcome") && (line["outcome"] == "loaded" || line["outcome"] == "pending" ||
                                               web_error_status(line["outcome"].get<std::string>()).has_value());
            if (outcome == is_http_status(line, "status"))
                return "an answer has either \"outcome\" (loaded, pending or a web error status) or \"status\"";
            return {};
        }
        case step_kind::key: return check_key(line);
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

std::string_view web_error_status_name(int status) noexcept {
    if (status < 0 || static_cast<std::size_t>(status) >= k_error_statuses.size()) return "unknown";
    return k_error_statuses[static_cast<std::size_t>(status)];
}

navigation_plan navigation_plan_of(const json& step) {
    navigation_plan plan;
    plan.pending = step.value("pending", false);
    plan.download = step.value("download", false);
    if (step.contains("fail")) plan.fail = web_error_status(step["fail"].get<std::string>());
    if (step.contains("status")) plan.http_status = step["status"].get<int>();
    if (step.contains("outcome")) {
        const std::string outcome = step["outcome"].get<std::string>();
        if (outcome == "pending") {
            plan.pending = true;
        } else if (outcome != "loaded") {
            plan.fail = web_error_status(outcome);
        }
    }
    return plan;
}

json plan_line(const navigation_plan& plan) {
    if (plan.fail) return {{"fail", web_error_status_name(*plan.fail)}};
    if (plan.download) return {{"download", true}};
    return {{"status", plan.http_status}, {"pending", plan.pending}};
}

std::optional<unsigned> virtual_key(const json& value) {
    if (value.is_number_unsigned()) {
        const auto code = value.get<std::uint64_t>();
        if (code >= 1 && code <= 254) return static_cast<unsigned>(code);
        return std::nullopt;
    }
    if (!value.is_string()) return std::nullopt;
    const std::string& name = value.get_ref<const std::string&>();
    if (name.size() == 1 && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= '0' && name[0] <= '9')))
        return static_cast<unsigned>(name[0]);
    // F1 is 0x70, and the others follow it up to F24.
    if (name.size() >= 2 && name.size() <= 3 && name[0] == 'F') {
        unsigned number = 0;
        for (std::size_t i = 1; i < name.size(); ++i) {
            if (name[i] < '0' || name[i] > '9') return std::nullopt;
            number = number * 10 + static_cast<unsigned>(name[i] - '0');
        }
        if (number >= 1 && number <= 24) return 0x70 + number - 1;
        return std::nullopt;
    }
    for (const auto& entry : k_key_names) {
        if (entry.name == name) return entry.code;
    }
    return std::nullopt;
}

key_press key_press_of(const json& step) {
    key_press press;
    press.virtual_key = *virtual_key(step["vk"]);
    press.ctrl = step.value("ctrl", false);
    press.shift = step.value("shift", false);
    press.alt = step.value("alt", false);
    press.repeat = step.value("repeat", false);
    // A key pressed with Alt is a system key, as Windows reports it (WM_SYSKEYDOWN).
    press.kind = press.alt ? 2 : 0;
    if (step.contains("kind")) {
        for (std::size_t i = 0; i < k_key_kinds.size(); ++i)
            if (step["kind"] == k_key_kinds[i]) press.kind = static_cast<int>(i);
    }
    return press;
}

std::string_view resource_context_name(int context) noexcept {
    if (context < 0 || static_cast<std::size_t>(context) >= k_contexts.size()) return "unknown";
    return k_contexts[static_cast<std::size_t>(context)];
}

}  // namespace varn::standin
