// The shell's side of one web message: which texts are calls of this run's bridge, what a call
// is refused with before any command runs, and the reply text that goes back to the frame. The
// commands are the program's own (the page command handler); no row reaches the device agent.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "build_config.hpp"
#include "grants.hpp"
#include "page_call_limits.hpp"
#include "page_commands.hpp"
#include "page_message.hpp"
#include "row_name.hpp"

namespace varn::shell {
namespace {

using json = nlohmann::json;

const std::string k_key = "0123456789abcdef0123456789abcdef";
const std::string k_qelo_page = "https://" + std::string(build::k_qelo_dev_host) + "/app";
const std::string k_local_page = "varn://localhost/index.html";
const std::string k_other_page = "https://other.example/";

// A message as the bridge posts it: the key, the id, the name, the arguments as JSON text.
std::string call(const std::string& key, std::int64_t id, const std::string& command, const std::string& args) {
    return json{{"key", key}, {"id", id}, {"command", command}, {"args", args}}.dump();
}

std::string refused(std::int64_t id, const std::string& text) {
    return R"({"id":)" + std::to_string(id) + R"(,"ok":false,"error":)" + json(text).dump() + "}";
}

class fixed_window final : public invoke_window {
public:
    explicit fixed_window(std::string address) : m_address(std::move(address)) {}
    [[nodiscard]] std::string_view label() const noexcept override { return "main"; }
    [[nodiscard]] std::optional<std::string> current_address() const override { return m_address; }

private:
    std::string m_address;
};

struct message_case {
    const char* name;
    std::string text;
    std::string source;                // the sending document, as the webview reports it
    std::optional<std::string> reply;  // nullopt: nothing is posted back
};

const std::string k_long_name = std::string(3 * k_max_command_name, 'n');
const std::string k_long_args = R"({"a":")" + std::string(3 * k_max_args_json - 8, 'a') + R"("})";
const std::string k_challenge = std::string(64, 'c');

const message_case k_message_cases[] = {
    // Not a call of this run's bridge: no reply can reach a caller that did not send the key.
    {"key_missing", json{{"id", 1}, {"command", "runtime_assertion"}, {"args", "{}"}}.dump(), k_qelo_page, {}},
    {"key_wrong", call("fedcba9876543210fedcba9876543210", 1, "runtime_assertion", "{}"), k_qelo_page, {}},
    {"key_prefix", call(k_key.substr(0, 31), 1, "runtime_assertion", "{}"), k_qelo_page, {}},
    {"key_not_a_string", R"({"key":1,"id":1,"command":"runtime_assertion","args":"{}"})", k_qelo_page, {}},
    {"not_json", "key=" + k_key, k_qelo_page, {}},
    {"not_an_object", json::array({k_key, 1, "runtime_assertion", "{}"}).dump(), k_qelo_page, {}},
    {"id_missing", json{{"key", k_key}, {"command", "runtime_assertion"}, {"args", "{}"}}.dump(), k_qelo_page, {}},
    {"id_not_an_integer", R"({"key":")" + k_key + R"(","id":1.5,"command":"x","args":"{}"})", k_qelo_page, {}},
    {"id_a_string", R"({"key":")" + k_key + R"(","id":"1","command":"x","args":"{}"})", k_qelo_page, {}},
    {"deeply_nested", R"({"deep":)" + std::string(100000, '[') + std::string(100000, ']') + "}", k_qelo_page, {}},
    {"longer_than_any_bridge_message",
     call(k_key, 1, "x", "{}") + std::string(max_page_message_size(), ' '),
     k_local_page,
     {}},

    // A call with the key whose name or arguments cannot be a call: refused, with the name as sent
    // where it can be a name.
    {"command_not_a_string", R"({"key":")" + k_key + R"(","id":3,"command":7,"args":"{}"})", k_local_page,
     refused(3, "Command  not allowed by ACL")},
    {"command_missing", R"({"key":")" + k_key + R"(","id":3,"args":"{}"})", k_local_page,
     refused(3, "Command  not allowed by ACL")},
    {"command_empty", call(k_key, 3, "", "{}"), k_qelo_page, refused(3, "Command  not allowed by ACL")},
    {"args_not_a_string", R"({"key":")" + k_key + R"(","id":4,"command":"x","args":{}})", k_local_page,
     refused(4, "Command x not allowed by ACL")},
    {"args_missing", R"({"key":")" + k_key + R"(","id":4,"command":"x"})", k_local_page,
     refused(4, "Command x not allowed by ACL")},
    // The limits, in UTF-8 bytes: three for each UTF-16 code unit the bridge allows. The local
    // page is not gated for application commands, so a call within them ends in "not found".
    {"name_at_limit", call(k_key, 5, k_long_name, "{}"), k_local_page,
     refused(5, "Command " + k_long_name + " not found")},
    {"name_over_limit", call(k_key, 5, k_long_name + "n", "{}"), k_local_page,
     refused(5, "Command  not allowed by ACL")},
    {"args_at_limit", call(k_key, 6, "x", k_long_args), k_local_page, refused(6, "Command x not found")},
    {"args_over_limit", call(k_key, 6, "x", k_long_args + " "), k_local_page,
     refused(6, "Command x not allowed by ACL")},

    // Who calls is the sending document's address, whatever the text says.
    {"remote_caller_refused", call(k_key, 8, "runtime_assertion", R"({"challenge":")" + k_challenge + R"("})"),
     k_other_page, refused(8, "Command runtime_assertion not allowed by ACL")},
    {"claimed_source_ignored",
     json{{"key", k_key}, {"id", 8}, {"command", "runtime_assertion"}, {"args", "{}"}, {"source", k_qelo_page}}.dump(),
     k_other_page, refused(8, "Command runtime_assertion not allowed by ACL")},
    {"remote_unknown_command", call(k_key, 9, "no_such_command", "{}"), k_qelo_page,
     refused(9, "Command no_such_command not allowed by ACL")},
    {"local_unknown_command", call(k_key, 9, "no_such_command", "{}"), k_local_page,
     refused(9, "Command no_such_command not found")},
    {"builtin_from_local", call(k_key, 10, "shell:app.version", "{}"), k_local_page,
     refused(10, "Command shell:app.version not allowed by ACL")},

    // Past the gate the command runs; these rows fail before it would ask the agent.
    {"qelo_caller_short_challenge", call(k_key, 11, "runtime_assertion", R"({"challenge":"short"})"), k_qelo_page,
     refused(11, "QELO recibió un desafío local no válido")},
    {"qelo_caller_missing_challenge", call(k_key, 12, "runtime_assertion", "{}"), k_qelo_page,
     refused(12, "invalid argument `challenge` for command runtime_assertion: missing required key challenge")},
    {"id_echoed", call(k_key, 9007199254740991, "no_such_command", "{}"), k_local_page,
     refused(9007199254740991, "Command no_such_command not found")},
};

class page_message : public ::testing::TestWithParam<message_case> {};

TEST_P(page_message, answers_calls_of_this_runs_bridge) {
    const auto& row = GetParam();
    // The window's own address is the QELO page's in every row: only the sending document's
    // address decides the gate.
    const fixed_window window(k_qelo_page);
    const command_handler handler = handle_page_command;
    const page_message_context context{
        .key = k_key,
        .source_address = row.source,
        .window = window,
        .grants = config::grant_table(),
        .handler = handler,
    };
    const std::optional<std::string> reply = answer_page_message(row.text, context);
    if (!row.reply) {
        EXPECT_FALSE(reply.has_value()) << *reply;
    } else {
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(*reply, *row.reply);
    }
}

INSTANTIATE_TEST_SUITE_P(table, page_message, ::testing::ValuesIn(k_message_cases), varn::test::row_name);

TEST(bridge_script, is_the_bridge_called_with_the_key_and_the_limits) {
    const std::string script = compose_bridge_script("(function (key, limits) {})\n;\n", k_key);
    EXPECT_EQ(script,
              "(function (key, limits) {})(\"" + k_key + "\", {\"name\":256,\"args\":65536,\"inFlight\":32});\n");
}

TEST(main_frame_script, runs_the_source_only_in_the_top_window) {
    EXPECT_EQ(main_frame_only_script("run(); // last line"),
              "if (globalThis === globalThis.top) {\nrun(); // last line\n}\n");
}

TEST(from_shown_document, is_a_message_of_the_shown_documents_scheme_host_and_port) {
    struct row {
        const char* source;
        std::optional<std::string> shown;
        bool expected;
    };
    const row rows[] = {
        {"https://qelo.example/app", "https://qelo.example/", true},
        {"https://qelo.example/app#a", "https://qelo.example/other?b", true},  // the history API, a fragment
        {"https://qelo.example/", "https://prod.qelo.example/", false},        // the page the window left
        {"https://qelo.example/", "http://qelo.example/", false},
        {"https://qelo.example:8443/", "https://qelo.example/", false},
        {"https://qelo.example/", std::nullopt, false},  // no page shown
        {"varn://localhost/", "varn://localhost/index.html", true},
        {"varn://other/", "varn://localhost/", false},
        {"about:blank", "about:blank", false},  // no host: no page of any address
        {"not a url", "https://qelo.example/", false},
    };
    for (const row& r : rows) EXPECT_EQ(from_shown_document(r.source, r.shown), r.expected) << r.source;
}

}  // namespace
}  // namespace varn::shell
