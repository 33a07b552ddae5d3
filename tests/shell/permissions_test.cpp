// The permission layer: which calling page reaches which command, and the texts of refusals.
#include <gtest/gtest.h>

#include <string>

#include "build_config.hpp"
#include "grants.hpp"
#include "permissions.hpp"
#include "row_name.hpp"

namespace varn::shell {
namespace {

enum class verdict { allowed, refused };

struct permission_case {
    const char* name;
    const char* command;
    const char* window;
    std::string address;
    verdict expected;
};

const std::string k_dev = std::string(build::k_qelo_dev_host);
const std::string k_prod = std::string(build::k_qelo_host);

const permission_case k_permission_cases[] = {
    {"dev_host_root", "runtime_assertion", "main", "https://" + k_dev + "/", verdict::allowed},
    {"prod_host_path_query", "runtime_assertion", "main", "https://" + k_prod + "/a/b?c=1#d", verdict::allowed},
    {"dev_host_explicit_443", "runtime_assertion", "main", "https://" + k_dev + ":443/", verdict::allowed},
    {"dev_host_trailing_dot", "runtime_assertion", "main", "https://" + k_dev + "./", verdict::refused},
    {"dev_host_extra_label", "runtime_assertion", "main", "https://x." + k_dev + "/", verdict::refused},
    {"dev_host_suffix_only", "runtime_assertion", "main", "https://evil" + k_dev + "/", verdict::refused},
    {"dev_host_http", "runtime_assertion", "main", "http://" + k_dev + "/", verdict::refused},
    {"signin_main", "runtime_assertion", "main", "https://" + std::string(build::k_signin_host_main) + "/",
     verdict::refused},
    {"signin_online", "runtime_assertion", "main", "https://" + std::string(build::k_signin_host_online) + "/x",
     verdict::refused},
    {"other_host", "runtime_assertion", "main", "https://other.example/", verdict::refused},
    {"other_window", "runtime_assertion", "second", "https://" + k_dev + "/", verdict::refused},
    {"blob_of_qelo", "runtime_assertion", "main", "blob:https://" + k_dev + "/0c6f", verdict::refused},
    {"about_blank", "runtime_assertion", "main", "about:blank", verdict::refused},
    {"unparsable", "runtime_assertion", "main", "https://exa mple/", verdict::refused},
    {"empty_address", "runtime_assertion", "main", "", verdict::refused},
    {"local_page", "runtime_assertion", "main", "varn://localhost/", verdict::allowed},
    {"local_page_other_window", "runtime_assertion", "second", "varn://localhost/index.html", verdict::allowed},
    {"local_unknown_command", "no_such_command", "main", "varn://localhost/", verdict::allowed},
    {"remote_unknown_command", "no_such_command", "main", "https://" + k_dev + "/", verdict::refused},
    {"builtin_from_qelo", "shell:window.close", "main", "https://" + k_dev + "/", verdict::refused},
    {"builtin_from_local", "shell:app.version", "main", "varn://localhost/", verdict::refused},
    {"builtin_tray_from_local", "shell:tray.new", "main", "varn://localhost/", verdict::refused},
    {"case_differs", "Runtime_Assertion", "main", "https://" + k_dev + "/", verdict::refused},
};

class permission : public ::testing::TestWithParam<permission_case> {};

TEST_P(permission, decides_by_command_window_and_page) {
    const auto& row = GetParam();
    const invoke_caller caller{row.window, row.window, row.address};
    const auto result = check_permission(row.command, caller, config::grant_table());
    if (row.expected == verdict::allowed) {
        EXPECT_TRUE(result.has_value()) << result.error();
    } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), std::string("Command ") + row.command + " not allowed by ACL");
    }
}

INSTANTIATE_TEST_SUITE_P(table, permission, ::testing::ValuesIn(k_permission_cases), varn::test::row_name);

struct origin_case {
    const char* name;
    const char* address;
    origin_class expected;
};

constexpr origin_case k_origin_cases[] = {
    {"local_root", "varn://localhost/", origin_class::local},
    {"local_deep_path", "varn://localhost/a/b/c.html", origin_class::local},
    {"local_upper_case_scheme", "VARN://localhost/", origin_class::local},
    {"qelo_page", "https://qelo-dev.varn.example/", origin_class::remote},
    {"file", "file:///etc/passwd", origin_class::remote},
    {"look_alike", "varnx://localhost/", origin_class::remote},
    {"not_a_url", "varn", origin_class::remote},
    // The local origin is varn://localhost/ alone: no other host of the scheme, no port, no
    // credentials, and no address of the scheme without a host.
    {"local_scheme_other_host", "varn://qelo-dev.varn.example/", origin_class::remote},
    {"local_scheme_host_beside_localhost", "varn://localhost.example/", origin_class::remote},
    {"local_scheme_upper_case_host", "varn://LOCALHOST/", origin_class::remote},
    {"local_scheme_with_port", "varn://localhost:8080/", origin_class::remote},
    {"local_scheme_with_credentials", "varn://user:secret@localhost/", origin_class::remote},
    {"local_scheme_empty_host", "varn:///index.html", origin_class::remote},
    {"local_scheme_without_host", "varn:localhost/index.html", origin_class::remote},
};

class origin : public ::testing::TestWithParam<origin_case> {};

TEST_P(origin, classifies_the_calling_page) { EXPECT_EQ(classify_origin(GetParam().address), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(table, origin, ::testing::ValuesIn(k_origin_cases), varn::test::row_name);

TEST(builtin_commands, every_group_has_commands_and_each_is_recognised) {
    bool seen[9] = {};
    for (std::string_view command : builtin_commands()) {
        const auto group = builtin_command_group(command);
        ASSERT_TRUE(group.has_value()) << command;
        EXPECT_EQ(command.substr(0, 6 + group_name(*group).size() + 1),
                  "shell:" + std::string(group_name(*group)) + ".");
        seen[static_cast<int>(*group)] = true;
    }
    for (bool s : seen) EXPECT_TRUE(s);
    EXPECT_FALSE(builtin_command_group("runtime_assertion"));
    EXPECT_FALSE(builtin_command_group("shell:window.no_such"));
    EXPECT_FALSE(builtin_command_group("shell:"));
}

class fixed_window final : public invoke_window {
public:
    std::string_view label() const noexcept override { return "main"; }
    std::optional<std::string> current_address() const override { return "https://qelo-dev.varn.example/"; }
};

struct dispatch_case {
    const char* name;
    const char* command;
    const char* address;
    bool resolved;
    const char* value;  // JSON text
};

const dispatch_case k_dispatch_cases[] = {
    {"granted_reaches_handler", "runtime_assertion", "https://qelo-dev.varn.example/", true,
     R"({"handled":"runtime_assertion"})"},
    {"local_reaches_handler", "runtime_assertion", "varn://localhost/", true, R"({"handled":"runtime_assertion"})"},
    {"local_unknown_not_found", "nope", "varn://localhost/", false, R"("Command nope not found")"},
    {"remote_unknown_refused_first", "nope", "https://qelo-dev.varn.example/", false,
     R"("Command nope not allowed by ACL")"},
    {"builtin_local_refused", "shell:path.resolve", "varn://localhost/", false,
     R"("Command shell:path.resolve not allowed by ACL")"},
    {"signin_refused", "runtime_assertion", "https://login.microsoftonline.com/", false,
     R"("Command runtime_assertion not allowed by ACL")"},
    {"quote_in_name_escaped", "a\"b", "varn://localhost/", false, R"("Command a\"b not found")"},
    {"name_not_utf8_refused_as_text", "a\xFF", "https://qelo-dev.varn.example/", false,
     "\"Command a\xEF\xBF\xBD not allowed by ACL\""},
};

class dispatch : public ::testing::TestWithParam<dispatch_case> {};

TEST_P(dispatch, gates_then_dispatches) {
    const auto& row = GetParam();
    int calls = 0;
    const command_handler handler = [&](const command_request& request) -> std::optional<command_result> {
        ++calls;
        if (request.name != "runtime_assertion") return std::nullopt;
        return command_result(R"({"handled":"runtime_assertion"})");
    };
    const fixed_window window;
    const command_request request{row.command, "{}", window};
    const invoke_caller caller{"main", "main", row.address};
    const auto result = dispatch_command(request, caller, config::grant_table(), handler);
    EXPECT_EQ(result.has_value(), row.resolved);
    EXPECT_EQ(result ? *result : result.error(), row.value);
    // A refused call never reaches the handler.
    if (std::string_view(row.value).find("not allowed") != std::string_view::npos) {
        EXPECT_EQ(calls, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(table, dispatch, ::testing::ValuesIn(k_dispatch_cases), varn::test::row_name);

// The pages the grant table names in a window: those the shell lets print and show dialogs.
struct granted_page_case {
    const char* name;
    const char* window;
    std::string address;
    bool granted;
};

const granted_page_case k_granted_page_cases[] = {
    {"dev_host", "main", "https://" + k_dev + "/app?x#y", true},
    {"prod_host", "main", "https://" + k_prod + "/", true},
    {"other_window", "second", "https://" + k_dev + "/", false},
    {"http", "main", "http://" + k_dev + "/", false},
    {"signin", "main", "https://" + std::string(build::k_signin_host_online) + "/", false},
    {"sub_domain", "main", "https://x." + k_dev + "/", false},
    {"local_page", "main", "varn://localhost/", false},
    {"about_blank", "main", "about:blank", false},
    {"unparsable", "main", "https://exa mple/", false},
};

class granted_page : public ::testing::TestWithParam<granted_page_case> {};

TEST_P(granted_page, is_named_by_the_grants_of_its_window) {
    const auto& row = GetParam();
    EXPECT_EQ(is_granted_page(row.window, row.address, config::grant_table()), row.granted);
}

INSTANTIATE_TEST_SUITE_P(table, granted_page, ::testing::ValuesIn(k_granted_page_cases), varn::test::row_name);

}  // namespace
}  // namespace varn::shell
