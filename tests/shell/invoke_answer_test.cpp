// One answer to a page call on both backends, checked in its order: the document shown (for a
// top-level call), the run's key, the name's size, the arguments' size, the permission layer, the
// command. The handler here only records what ran, so a row sees whether the command was reached.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "build_config.hpp"
#include "grants.hpp"
#include "invoke_answer.hpp"
#include "page_call_limits.hpp"
#include "row_name.hpp"

namespace varn::shell {
namespace {

const std::string k_key = "0123456789abcdef0123456789abcdef";
const std::string k_other_key = "fedcba9876543210fedcba9876543210";
const std::string k_qelo_page = "https://" + std::string(build::k_qelo_dev_host) + "/app";
const std::string k_qelo_other_path = "https://" + std::string(build::k_qelo_dev_host) + "/other?x=1";
const std::string k_qelo_prod_page = "https://" + std::string(build::k_qelo_host) + "/app";
const std::string k_local_page = "varn://localhost/";
const std::string k_other_page = "https://other.example/";

class shown_window final : public invoke_window {
public:
    explicit shown_window(std::optional<std::string> shown) : m_shown(std::move(shown)) {}
    [[nodiscard]] std::string_view label() const noexcept override { return "main"; }
    [[nodiscard]] std::optional<std::string> current_address() const override { return m_shown; }

private:
    std::optional<std::string> m_shown;
};

std::string refusal(const std::string& name) { return "\"Command " + name + " not allowed by ACL\""; }
std::string not_found(const std::string& name) { return "\"Command " + name + " not found\""; }

// What a row expects: no answer at all, a refusal (a JSON string), or the command run.
struct outcome {
    enum class kind { none, refused, ran } what = kind::none;
    std::string error;  // for refused: the JSON string
};
const outcome k_none{outcome::kind::none, {}};
outcome refused(std::string error) { return {outcome::kind::refused, std::move(error)}; }
const outcome k_ran{outcome::kind::ran, {}};

struct invoke_case {
    const char* name;
    std::optional<std::string> shown;  // the window's document when the answer is made
    std::string key;
    std::string document;  // the calling document
    bool top_level;
    std::string call_name;
    name_form form;
    std::optional<std::string> args;
    outcome expected;
};

const std::string k_long_text_name = std::string(utf8_bound(k_max_command_name), 'n');
const std::string k_long_json_name = "\"" + std::string(json_string_bound(k_max_command_name) - 2, 'n') + "\"";
const std::string k_long_args = "\"" + std::string(k_max_args_json_bytes - 2, 'a') + "\"";

const invoke_case k_invoke_cases[] = {
    // 1. A top-level call is answered only while its document is shown.
    {"top_level_shown", k_qelo_page, k_key, k_qelo_page, true, "runtime_assertion", name_form::text, "{}", k_ran},
    {"top_level_same_origin_other_path", k_qelo_other_path, k_key, k_qelo_page, true, "runtime_assertion",
     name_form::text, "{}", k_ran},
    {"top_level_other_qelo_host_now", k_qelo_prod_page, k_key, k_qelo_page, true, "probe", name_form::text, "{}",
     k_none},
    {"top_level_nothing_shown", std::nullopt, k_key, k_qelo_page, true, "probe", name_form::text, "{}", k_none},
    {"top_level_gone_before_the_key", k_other_page, k_other_key, k_qelo_page, true, "probe", name_form::text, "{}",
     k_none},
    {"frame_of_another_site", k_qelo_page, k_key, k_local_page, false, "probe", name_form::text, "{}", k_ran},
    // 2. The run's key.
    {"key_wrong", k_qelo_page, k_other_key, k_qelo_page, true, "probe", name_form::text, "{}", k_none},
    {"key_empty", k_qelo_page, "", k_qelo_page, false, "probe", name_form::text, "{}", k_none},
    {"key_wrong_before_the_name", k_qelo_page, k_other_key, k_qelo_page, false, k_long_text_name + "n", name_form::text,
     "{}", k_none},
    // 3. The name's size, before it is read; an over-long name is not repeated.
    {"text_name_at_the_bound", k_local_page, k_key, k_local_page, false, k_long_text_name, name_form::text, "{}",
     k_ran},
    {"text_name_over_the_bound", k_local_page, k_key, k_local_page, false, k_long_text_name + "n", name_form::text,
     "{}", refused(refusal(""))},
    {"json_name", k_local_page, k_key, k_local_page, false, "\"pro\\u0062e\"", name_form::json_string, "{}", k_ran},
    {"json_name_at_the_bound", k_local_page, k_key, k_local_page, false, k_long_json_name, name_form::json_string, "{}",
     k_ran},
    {"json_name_over_the_bound", k_local_page, k_key, k_local_page, false, k_long_json_name + " ",
     name_form::json_string, "{}", refused(refusal(""))},
    {"json_name_lone_surrogate", k_local_page, k_key, k_local_page, false, "\"a\\ud800\"", name_form::json_string, "{}",
     refused(refusal(""))},
    {"json_name_not_a_string", k_local_page, k_key, k_local_page, false, "7", name_form::json_string, "{}",
     refused(refusal(""))},
    {"name_before_the_arguments", k_local_page, k_key, k_local_page, false, k_long_text_name + "n", name_form::text,
     k_long_args + " ", refused(refusal(""))},
    // 4. The arguments' size, before they are read; refused with the name.
    {"args_at_the_bound", k_local_page, k_key, k_local_page, false, "probe", name_form::text, k_long_args, k_ran},
    {"args_over_the_bound", k_local_page, k_key, k_local_page, false, "probe", name_form::text, k_long_args + " ",
     refused(refusal("probe"))},
    {"args_missing", k_local_page, k_key, k_local_page, false, "probe", name_form::text, std::nullopt,
     refused(refusal("probe"))},
    // 5. The permission layer, then the command.
    {"granted_command_from_the_qelo_page", k_qelo_page, k_key, k_qelo_page, true, "runtime_assertion", name_form::text,
     "{}", k_ran},
    {"granted_command_from_another_page", k_other_page, k_key, k_other_page, true, "runtime_assertion", name_form::text,
     "{}", refused(refusal("runtime_assertion"))},
    {"granted_command_from_a_frame", k_qelo_page, k_key, k_other_page, false, "runtime_assertion", name_form::text,
     "{}", refused(refusal("runtime_assertion"))},
    {"builtin_command", k_local_page, k_key, k_local_page, false, "shell:app.version", name_form::text, "{}",
     refused(refusal("shell:app.version"))},
    {"unknown_command", k_local_page, k_key, k_local_page, false, "no_such_command", name_form::text, "{}",
     refused(not_found("no_such_command"))},
};

class invoke_answer : public ::testing::TestWithParam<invoke_case> {};

TEST_P(invoke_answer, checks_in_order_then_runs_the_command) {
    const auto& row = GetParam();
    const shown_window window(row.shown);
    std::optional<std::string> ran;
    const command_handler handler = [&ran](const command_request& request) -> std::optional<command_result> {
        if (request.name == "no_such_command") return std::nullopt;
        ran = std::string(request.name);
        return command_result(std::string("true"));
    };
    const invoke_call call{row.key,       row.document,
                           row.top_level, row.call_name,
                           row.form,      row.args ? std::optional<std::string_view>(*row.args) : std::nullopt};
    const auto answer = answer_invoke({k_key, window, config::grant_table(), handler}, call);
    switch (row.expected.what) {
        case outcome::kind::none:
            EXPECT_FALSE(answer.has_value());
            EXPECT_FALSE(ran.has_value());
            break;
        case outcome::kind::refused:
            ASSERT_TRUE(answer.has_value());
            ASSERT_FALSE(answer->has_value()) << answer->value();
            EXPECT_EQ(answer->error(), row.expected.error);
            EXPECT_FALSE(ran.has_value());
            break;
        case outcome::kind::ran:
            ASSERT_TRUE(answer.has_value());
            ASSERT_TRUE(answer->has_value()) << answer->error();
            EXPECT_EQ(answer->value(), "true");
            ASSERT_TRUE(ran.has_value());
            break;
    }
}

// Judged when it arrives, a call waits only when the permission layer lets it through; a refusal
// is the one answer_invoke gives, and nothing runs.
TEST_P(invoke_answer, judged_on_arrival_as_it_is_answered_without_running) {
    const auto& row = GetParam();
    const shown_window window(row.shown);
    bool ran = false;
    const command_handler handler = [&ran](const command_request&) -> std::optional<command_result> {
        ran = true;
        return command_result(std::string("true"));
    };
    const invoke_call call{row.key,       row.document,
                           row.top_level, row.call_name,
                           row.form,      row.args ? std::optional<std::string_view>(*row.args) : std::nullopt};
    const auto judgement = judge_invoke({k_key, window, config::grant_table(), handler}, call);
    EXPECT_FALSE(ran);
    using kind = invoke_judgement::kind;
    switch (row.expected.what) {
        case outcome::kind::none: EXPECT_EQ(judgement.what, kind::no_answer); break;
        case outcome::kind::refused:
            // A command no handler takes passes the permission layer: the handler says so later.
            if (row.expected.error == not_found(row.call_name)) {
                EXPECT_EQ(judgement.what, kind::permitted);
                break;
            }
            ASSERT_EQ(judgement.what, kind::refused);
            ASSERT_FALSE(judgement.refusal.has_value());
            EXPECT_EQ(judgement.refusal.error(), row.expected.error);
            break;
        case outcome::kind::ran: EXPECT_EQ(judgement.what, kind::permitted); break;
    }
}

INSTANTIATE_TEST_SUITE_P(table, invoke_answer, ::testing::ValuesIn(k_invoke_cases), varn::test::row_name);

}  // namespace
}  // namespace varn::shell
