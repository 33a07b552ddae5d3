/*
 * Pins the values that build_app_config() returns, and the constants in varn::build, to literals
 * written out here, so a change to a name, grant, policy or host must be made in both places.
 * Tests that need the configuration build their own copy, and value() throws, failing the test,
 * when there is none. Names and addresses that depend on the channel are picked at run time, the
 * agent endpoint by the preprocessor. The last test gives the policy parser a text of its own.
 */
#include <gtest/gtest.h>

#include "app_config.hpp"
#include "build_config.hpp"

namespace {

using varn::config::build_app_config;

TEST(app_config, identity_of_the_channel) {
    const auto c = build_app_config().value();
    // Any channel other than "dev" is held to the production values.
    const bool dev = varn::build::k_channel == "dev";
    EXPECT_EQ(c.product_name(), dev ? "VARN QELO DEV" : "VARN QELO");
    EXPECT_EQ(c.identifier(), dev ? "example.varn.qelo.dev" : "example.varn.qelo");
    // Developer tools in the development channel only.
    EXPECT_EQ(c.developer_tools(), dev);
    EXPECT_EQ(varn::build::k_window_title, dev ? "VARN QELO · DEV" : "VARN QELO");
    if (dev) {
        // Only the development title has the middle dot; elsewhere both texts are "VARN QELO", so
        // this would fail.
        EXPECT_NE(c.product_name(), varn::build::k_window_title);
    }
    EXPECT_EQ(varn::build::k_channel_url, dev ? "https://qelo-dev.varn.example/" : "https://qelo.varn.example/");
    EXPECT_EQ(varn::build::k_production_url, "https://qelo.varn.example/");
}

TEST(app_config, version_text_and_semantic_version) {
    const auto c = build_app_config().value();
    EXPECT_EQ(c.version(), "0.3.2");
    // The outer parentheses keep the macro from splitting its argument at the commas inside the
    // braces.
    EXPECT_EQ(c.semver(), (varn::config::semantic_version{0, 3, 2, {}, {}}));
    EXPECT_EQ(c.package().version, c.semver());
}

TEST(app_config, package_information_and_flags) {
    const auto c = build_app_config().value();
    EXPECT_EQ(c.package().name, c.product_name());
    EXPECT_EQ(c.package().authors, "VARN Systems");
    EXPECT_EQ(c.package().description, "VARN QELO Desktop");
    EXPECT_EQ(c.package().package_name, "varn-qelo-desktop");
    // ASSERT rather than EXPECT: a shorter list ends the test before it is indexed out of range.
    ASSERT_EQ(c.package_icons().size(), 2u);
    EXPECT_EQ(c.package_icons()[0], "icons/icon.ico");
    EXPECT_EQ(c.package_icons()[1], "icons/icon.png");
    EXPECT_TRUE(c.windows().empty());
    EXPECT_EQ(c.frontend_dist(), "../frontend");
    EXPECT_FALSE(c.freeze_prototype());
    EXPECT_FALSE(c.with_global_api());
    EXPECT_FALSE(c.file_protocol());
    EXPECT_FALSE(c.dangerous_disable_asset_csp_modification());
}

TEST(app_config, policy_parses_into_three_directives) {
    const auto c = build_app_config().value();
    EXPECT_EQ(c.csp_text(), "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:");
    using d = varn::config::csp_directive;
    // Compared as a vector, so the order of directives and of their sources counts too.
    const std::vector<d> expected{
        {"default-src", {"'self'"}},
        {"style-src", {"'self'", "'unsafe-inline'"}},
        {"img-src", {"'self'", "data:"}},
    };
    EXPECT_EQ(c.csp().directives(), expected);
    EXPECT_EQ(c.csp().serialize(), c.csp_text());
}

TEST(app_config, one_grant_for_the_qelo_pages_of_main) {
    const auto c = build_app_config().value();
    ASSERT_EQ(c.grants().size(), 1u);
    const auto& g = c.grants()[0];
    EXPECT_EQ(g.command, "runtime_assertion");
    EXPECT_EQ(g.window, "main");
    EXPECT_EQ(g.scheme, "https");
    ASSERT_EQ(g.hosts.size(), 2u);
    EXPECT_EQ(g.hosts[0], "qelo.varn.example");
    EXPECT_EQ(g.hosts[1], "qelo-dev.varn.example");
}

TEST(app_config, endpoint_and_hosts_of_the_build) {
    EXPECT_EQ(varn::build::k_qelo_host, "qelo.varn.example");
    EXPECT_EQ(varn::build::k_qelo_dev_host, "qelo-dev.varn.example");
    EXPECT_EQ(varn::build::k_signin_host_main, "login.microsoft.com");
    EXPECT_EQ(varn::build::k_signin_host_online, "login.microsoftonline.com");
#if defined(VARN_CONFIGURED_AGENT_ENDPOINT)
    // A configured endpoint replaces the default of either platform, so it is tested for first.
    EXPECT_EQ(varn::build::k_agent_endpoint, VARN_CONFIGURED_AGENT_ENDPOINT);
#elif !defined(_WIN32)
    EXPECT_EQ(varn::build::k_agent_endpoint, "/run/varn/VARNDeviceAgentRuntime");
#else
    EXPECT_EQ(varn::build::k_agent_endpoint, R"(\\.\pipe\VARNDeviceAgentRuntime)");
#endif
}

TEST(content_security_policy, parse_and_add_sources) {
    using varn::config::content_security_policy;
    // Names are lowercased, runs of spaces collapse, empty directives vanish, and the first
    // script-src wins over the later one.
    auto p = content_security_policy::parse("  Script-Src a  b;;img-src c; script-src ignored ;");
    EXPECT_EQ(p.serialize(), "script-src a b; img-src c");
    p.add_sources("script-src", {"'nonce-1'"});
    p.add_sources("style-src", {"'nonce-2'", "'nonce-3'"});
    // script-src lacked 'self', so it gains that before the nonce; style-src did not exist and is
    // appended, also starting with 'self'; img-src stays as parsed.
    EXPECT_EQ(p.serialize(), "script-src a b 'self' 'nonce-1'; img-src c; style-src 'self' 'nonce-2' 'nonce-3'");
}

}  // namespace
