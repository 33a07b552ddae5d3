// The setup step without a display: the start address, and every setting the main window is
// built with, as the shell receives them.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app_config.hpp"
#include "build_config.hpp"
#include "main_window.hpp"
#include "page_commands.hpp"
#include "page_script.hpp"
#include "row_name.hpp"

namespace varn {
namespace {

// The expected address is the parsed and serialized form, which can differ from the text that was
// given.
struct start_case {
    const char* name;
    const char* channel_url;
    const char* production_url;
    const char* expected;  // nullptr: the fatal error
};

// The channel address is used when it parses, is https, names one of the two hosts exactly and
// carries no user name or password; otherwise the production address is used. Path and query
// survive, and QELO-DEV comes back as qelo-dev. A sign-in host is no start address although
// navigation to it is allowed. The broken production address "::" matters only when the channel
// address has been refused as well.
constexpr start_case k_start_cases[] = {
    {"dev_channel", "https://qelo-dev.varn.example/", "https://qelo.varn.example/", "https://qelo-dev.varn.example/"},
    {"prod_channel", "https://qelo.varn.example/", "https://qelo.varn.example/", "https://qelo.varn.example/"},
    {"channel_with_path", "https://qelo-dev.varn.example/app?x=1", "https://qelo.varn.example/",
     "https://qelo-dev.varn.example/app?x=1"},
    {"channel_upper_case_host", "https://QELO-DEV.varn.example/", "https://qelo.varn.example/",
     "https://qelo-dev.varn.example/"},
    {"channel_user_name", "https://u@qelo-dev.varn.example/", "https://qelo.varn.example/",
     "https://qelo.varn.example/"},
    {"channel_password", "https://:p@qelo-dev.varn.example/", "https://qelo.varn.example/",
     "https://qelo.varn.example/"},
    {"channel_http", "http://qelo-dev.varn.example/", "https://qelo.varn.example/", "https://qelo.varn.example/"},
    {"channel_other_host", "https://other.example/", "https://qelo.varn.example/", "https://qelo.varn.example/"},
    {"channel_sub_domain", "https://a.qelo-dev.varn.example/", "https://qelo.varn.example/",
     "https://qelo.varn.example/"},
    {"channel_signin_host", "https://login.microsoftonline.com/", "https://qelo.varn.example/",
     "https://qelo.varn.example/"},
    {"channel_unparsable", "https://exa mple/", "https://qelo.varn.example/", "https://qelo.varn.example/"},
    {"channel_empty", "", "https://qelo.varn.example/", "https://qelo.varn.example/"},
    {"valid_channel_bad_production", "https://qelo-dev.varn.example/", "::", "https://qelo-dev.varn.example/"},
    {"both_unusable", "http://qelo-dev.varn.example/", "::", nullptr},
};

class start_url : public ::testing::TestWithParam<start_case> {};

TEST_P(start_url, selects_channel_or_production) {
    const auto& row = GetParam();
    // The hosts are passed as literals, so the table gives the same results whichever channel was
    // built.
    const auto result =
        select_start_url(row.channel_url, row.production_url, "qelo.varn.example", "qelo-dev.varn.example");
    if (!row.expected) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), start_url_error::invalid_static_url);
    } else {
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->href(), row.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(table, start_url, ::testing::ValuesIn(k_start_cases), varn::test::row_name);

// Records the window the setup step asks for instead of opening it.
class recording_app final : public shell::app_handle {
public:
    recording_app() : m_config(config::build_app_config().value()) {}
    const config::app_config& config() const noexcept override { return m_config; }
    // Stands in for the shell at the point where a window would open, which lets the tests run
    // without a display. The builder is consumed by take(), so the settings are kept here for the
    // tests to read afterwards.
    tl::expected<void, shell::shell_error> build_window(shell::window_builder builder) override {
        ++windows;
        settings = std::move(builder).take();
        // Comes after the recording, so the count and the settings are filled in even when the
        // window is reported as failed.
        if (fail_with) return tl::unexpected(*fail_with);
        return {};
    }
    int windows = 0;
    std::optional<shell::window_settings> settings;
    // Set by a test before the setup step runs; while it is empty, building succeeds.
    std::optional<shell::shell_error> fail_with;

private:
    config::app_config m_config;
};

// Expected values come from the build constants where the channel decides them, and from literals
// where they are the same for both channels.
TEST(main_window, is_built_once_with_the_settings_of_the_build) {
    recording_app app;
    ASSERT_TRUE(create_main_window(app).has_value());
    // Guards the dereference below: the settings stay empty until a window has been asked for.
    ASSERT_EQ(app.windows, 1);
    const auto& s = *app.settings;
    EXPECT_EQ(s.label, "main");
    EXPECT_EQ(s.address.href(), build::k_channel_url);
    EXPECT_EQ(s.title, std::string(build::k_window_title));
    // For a development build of version 0.3.2 this gives "VARN-QELO-Desktop/dev/0.3.2".
    EXPECT_EQ(s.user_agent, "VARN-QELO-Desktop/" + std::string(build::k_channel) + "/" + std::string(build::k_version));
    EXPECT_EQ(s.inner_size, (shell::logical_size{1280, 820}));
    EXPECT_EQ(s.min_inner_size, (shell::logical_size{900, 640}));
    EXPECT_TRUE(s.resizable);
    EXPECT_TRUE(s.maximized);
    EXPECT_TRUE(s.transparent);
    ASSERT_EQ(s.backdrop_effects.size(), 1u);
    EXPECT_EQ(s.backdrop_effects[0], shell::backdrop_effect::acrylic);
    ASSERT_EQ(s.initialization_scripts.size(), 1u);
    EXPECT_TRUE(s.initialization_scripts[0].main_frame_only);
    // The navigation tests below call both handlers, and calling an empty one would throw.
    ASSERT_NE(s.on_navigation, nullptr);
    ASSERT_NE(s.on_new_window, nullptr);
}

TEST(main_window, development_build_title_and_user_agent) {
    // The literals below belong to the development channel, so another build skips the test and
    // does not fail it.
    if (build::k_channel != "dev") GTEST_SKIP() << "production channel build";
    recording_app app;
    ASSERT_TRUE(create_main_window(app).has_value());
    EXPECT_EQ(app.settings->title, "VARN QELO · DEV");
    EXPECT_EQ(app.settings->user_agent, "VARN-QELO-Desktop/dev/0.3.2");
    EXPECT_EQ(app.settings->address.href(), "https://" + std::string(build::k_qelo_dev_host) + "/");
}

TEST(main_window, page_script_is_filled_for_this_platform) {
    recording_app app;
    ASSERT_TRUE(create_main_window(app).has_value());
    const std::string& script = app.settings->initialization_scripts[0].source;
    EXPECT_EQ(script.find("__VARN_PLATFORM__"), std::string::npos);
    EXPECT_EQ(script.find("__VARN_BACKDROP__"), std::string::npos);
    EXPECT_EQ(script.find("__VARN_CHANNEL__"), std::string::npos);
    EXPECT_EQ(script.find("__VARN_VERSION__"), std::string::npos);
    // Comparing with a direct call shows which values the setup step passes and in which order;
    // the searches above would also pass if two values were swapped.
    EXPECT_EQ(script, fill_page_script(page_script_source(), shell::k_platform_name, "native", build::k_channel,
                                       build::k_version));
}

// A shell error must reach the caller as a setup failure that carries the shell's own description,
// not be swallowed.
TEST(main_window, a_window_that_cannot_be_built_fails_the_setup_step) {
    recording_app app;
    app.fail_with = shell::shell_error::webview;
    const auto result = create_main_window(app);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().what, shell::setup_failure::kind::error);
    EXPECT_EQ(result.error().text, shell::describe(shell::shell_error::webview));
}

struct navigation_case {
    const char* name;
    const char* address;
    shell::navigation_decision expected;
};

// Allowed are https addresses on the two page hosts and the two sign-in hosts, without a user name
// and on the default port. Port 443 is the https default, so writing it out changes nothing, while
// 8443 is refused. The program's own local origin is cancelled as well, as are about:blank and
// data addresses.
constexpr navigation_case k_navigation_cases[] = {
    {"dev_root", "https://qelo-dev.varn.example/", shell::navigation_decision::allow},
    {"prod_path", "https://qelo.varn.example/x?y#z", shell::navigation_decision::allow},
    {"signin_main", "https://login.microsoft.com/common", shell::navigation_decision::allow},
    {"signin_online", "https://login.microsoftonline.com/", shell::navigation_decision::allow},
    {"explicit_443", "https://qelo-dev.varn.example:443/", shell::navigation_decision::allow},
    {"port_8443", "https://qelo-dev.varn.example:8443/", shell::navigation_decision::cancel},
    {"http", "http://qelo-dev.varn.example/", shell::navigation_decision::cancel},
    {"user_name", "https://u@qelo-dev.varn.example/", shell::navigation_decision::cancel},
    {"other_host", "https://other.example/", shell::navigation_decision::cancel},
    {"local_origin", "varn://localhost/", shell::navigation_decision::cancel},
    {"about_blank", "about:blank", shell::navigation_decision::cancel},
    {"data", "data:text/html,x", shell::navigation_decision::cancel},
};

class navigation : public ::testing::TestWithParam<navigation_case> {};

// The handlers are taken from the recorded settings and not called by name, so this also proves
// that the setup step connected them to the window.
TEST_P(navigation, follows_the_page_address_test) {
    recording_app app;
    ASSERT_TRUE(create_main_window(app).has_value());
    const auto address = url::parse(GetParam().address);
    // Every row has to parse, about:blank and the data address included; a cancelled row is then a
    // decision about the address and not a parse error.
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(app.settings->on_navigation(*address), GetParam().expected);
    // New windows are denied whatever they ask for.
    EXPECT_EQ(app.settings->on_new_window(GetParam().address, {}), shell::new_window_decision::deny);
}

INSTANTIATE_TEST_SUITE_P(table, navigation, ::testing::ValuesIn(k_navigation_cases), varn::test::row_name);

// A window with a chosen current address; nullopt plays a webview whose address cannot be read.
class addressed_window final : public shell::invoke_window {
public:
    explicit addressed_window(std::optional<std::string> address) : m_address(std::move(address)) {}
    std::string_view label() const noexcept override { return "main"; }
    std::optional<std::string> current_address() const override { return m_address; }

private:
    std::optional<std::string> m_address;
};

// The arguments and the expected error are both JSON text, which is why each error sentence
// carries its own quotation marks.
struct command_case {
    const char* name;
    const char* command;
    std::string args;
    std::optional<std::string> address;
    std::optional<std::string> expected_error;  // nullopt: the handler does not take the command
};

// Must stay above the table: both are initialized at run time, in the order they are defined, and
// the rows copy this string. Its length keeps the surrogate rows from being just another
// one-character challenge like "x", which is refused anyway.
const std::string k_long_challenge(64, 'c');

// The rows pin the order of the checks: command name, then arguments, then the page's address,
// then the challenge itself. The challenge "x" on a sign-in page therefore reports the origin, and
// only on a QELO page does it report the challenge. Swapping two checks would change which
// sentence the page receives.
const command_case k_command_cases[] = {
    {"other_command", "runtime_assertions", "{}", "https://qelo-dev.varn.example/", std::nullopt},
    {"missing_challenge", "runtime_assertion", "{}", "https://qelo-dev.varn.example/",
     R"("invalid argument `challenge` for command runtime_assertion: missing required key challenge")"},
    {"number_challenge", "runtime_assertion", R"({"challenge":12})", "https://qelo-dev.varn.example/",
     R"("invalid argument `challenge` for command runtime_assertion: expected a string")"},
    {"args_not_object", "runtime_assertion", "[1]", "https://qelo-dev.varn.example/",
     R"("invalid argument `challenge` for command runtime_assertion: the arguments are not an object")"},
    {"no_address", "runtime_assertion", R"({"challenge":"x"})", std::nullopt,
     R"("No se pudo validar el origen de QELO")"},
    {"signin_address", "runtime_assertion", R"({"challenge":"x"})", "https://login.microsoftonline.com/",
     R"("El origen de QELO no está autorizado")"},
    {"local_address", "runtime_assertion", R"({"challenge":"x"})", "varn://localhost/",
     R"("El origen de QELO no está autorizado")"},
    {"short_challenge", "runtime_assertion", R"({"challenge":"x"})", "https://qelo-dev.varn.example/",
     R"("QELO recibió un desafío local no válido")"},
    // A challenge that holds a lone surrogate is a string, but no text: the command's own
    // sentence, after the page's tests; a lone surrogate elsewhere changes nothing.
    {"lone_surrogate_challenge", "runtime_assertion", R"({"challenge":"\ud800)" + k_long_challenge + R"("})",
     "https://qelo-dev.varn.example/", R"("QELO recibió un desafío local no válido")"},
    {"lone_surrogate_challenge_end", "runtime_assertion", R"({"challenge":")" + k_long_challenge + R"(\udfff"})",
     "https://qelo-dev.varn.example/", R"("QELO recibió un desafío local no válido")"},
    {"lone_surrogate_challenge_signin", "runtime_assertion", R"({"challenge":"\ud800)" + k_long_challenge + R"("})",
     "https://login.microsoftonline.com/", R"("El origen de QELO no está autorizado")"},
    {"lone_surrogate_elsewhere", "runtime_assertion", R"({"challenge":"x","note":"\ud800"})",
     "https://qelo-dev.varn.example/", R"("QELO recibió un desafío local no válido")"},
    {"lone_surrogate_elsewhere_signin", "runtime_assertion", R"({"\ud800":1,"challenge":"x"})",
     "https://login.microsoftonline.com/", R"("El origen de QELO no está autorizado")"},
};

class page_command : public ::testing::TestWithParam<command_case> {};

TEST_P(page_command, converts_arguments_and_reads_the_webview_address) {
    const auto& row = GetParam();
    const addressed_window window(row.address);
    // The result has two layers: the outer one is empty when the command is not this handler's,
    // and the inner one holds either a value or the error text.
    const auto result = handle_page_command({row.command, row.args, window});
    if (!row.expected_error) {
        EXPECT_FALSE(result.has_value());
        return;
    }
    ASSERT_TRUE(result.has_value());
    // Each row that reaches this point expects an error; the table has no row for a successful
    // command.
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error(), *row.expected_error);
}

INSTANTIATE_TEST_SUITE_P(table, page_command, ::testing::ValuesIn(k_command_cases), varn::test::row_name);

}  // namespace
}  // namespace varn
