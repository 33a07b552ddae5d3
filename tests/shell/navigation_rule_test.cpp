// The navigation rule from an address's text, the new-window decision on both backends, and the
// address a window loads again after its web process ended.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "navigation_rule.hpp"
#include "row_name.hpp"
#include "url.hpp"

namespace varn::shell {
namespace {

// Allows https pages of one host, as a window's navigation callback does for its hosts.
navigation_decision allow_one_host(const url::url_record& address) noexcept {
    return address.scheme == "https" && address.host == "allowed.example" ? navigation_decision::allow
                                                                          : navigation_decision::cancel;
}

struct navigation_case {
    const char* name;
    std::string address;
    navigation_callback callback;
    bool allowed;
};

const navigation_case k_navigation_cases[] = {
    {"allowed_host", "https://allowed.example/app?x#y", allow_one_host, true},
    {"allowed_host_upper_case", "HTTPS://ALLOWED.EXAMPLE/", allow_one_host, true},
    {"other_host", "https://other.example/", allow_one_host, false},
    {"other_scheme", "http://allowed.example/", allow_one_host, false},
    {"relative_text", "/app", allow_one_host, false},
    {"empty_text", "", allow_one_host, false},
    {"does_not_parse", "https://allowed example/", allow_one_host, false},
    {"no_callback", "https://allowed.example/", nullptr, false},
};

class navigation_rule : public ::testing::TestWithParam<navigation_case> {};

TEST_P(navigation_rule, passes_the_callback_from_the_address_text) {
    const auto& row = GetParam();
    EXPECT_EQ(allows_navigation(row.address, row.callback), row.allowed);
}

INSTANTIATE_TEST_SUITE_P(table, navigation_rule, ::testing::ValuesIn(k_navigation_cases), varn::test::row_name);

new_window_decision always_allow(std::string_view, const window_features&) noexcept {
    return new_window_decision::allow;
}
new_window_decision always_create(std::string_view, const window_features&) noexcept {
    return new_window_decision::create;
}
new_window_decision always_deny(std::string_view, const window_features&) noexcept { return new_window_decision::deny; }
// Allows only the address it is told of, so that a row sees the address reach the callback.
new_window_decision allow_help_page(std::string_view address, const window_features&) noexcept {
    return address == "https://allowed.example/help" ? new_window_decision::allow : new_window_decision::deny;
}

struct new_window_case {
    const char* name;
    backend_kind backend;
    new_window_callback callback;
    const char* address;
    new_window_decision expected;
};

const new_window_case k_new_window_cases[] = {
    {"gtk_allow", backend_kind::gtk, always_allow, "https://allowed.example/", new_window_decision::allow},
    {"gtk_create", backend_kind::gtk, always_create, "https://allowed.example/", new_window_decision::create},
    {"gtk_deny", backend_kind::gtk, always_deny, "https://allowed.example/", new_window_decision::deny},
    {"gtk_address_told", backend_kind::gtk, allow_help_page, "https://allowed.example/help",
     new_window_decision::allow},
    {"gtk_other_address", backend_kind::gtk, allow_help_page, "https://allowed.example/", new_window_decision::deny},
    {"gtk_no_callback", backend_kind::gtk, nullptr, "https://allowed.example/", new_window_decision::deny},
    {"webview2_allow", backend_kind::webview2, always_allow, "https://allowed.example/", new_window_decision::deny},
    {"webview2_create", backend_kind::webview2, always_create, "https://allowed.example/", new_window_decision::deny},
    {"webview2_deny", backend_kind::webview2, always_deny, "https://allowed.example/", new_window_decision::deny},
    {"webview2_no_callback", backend_kind::webview2, nullptr, "https://allowed.example/", new_window_decision::deny},
};

class new_window_rule : public ::testing::TestWithParam<new_window_case> {};

TEST_P(new_window_rule, the_callback_decides_where_the_backend_opens_windows) {
    const auto& row = GetParam();
    EXPECT_EQ(decide_new_window(row.address, row.callback, row.backend), row.expected);
}

INSTANTIATE_TEST_SUITE_P(table, new_window_rule, ::testing::ValuesIn(k_new_window_cases), varn::test::row_name);

struct reload_case {
    const char* name;
    std::optional<std::string> webview_address;
    std::string expected;
};

const std::string k_start = "https://allowed.example/start";

const reload_case k_reload_cases[] = {
    {"allowed_page_comes_back", "https://allowed.example/app/page?x=1", "https://allowed.example/app/page?x=1"},
    {"refused_page_gives_the_start", "https://other.example/", k_start},
    {"error_page_gives_the_start", "about:blank", k_start},
    {"no_address_gives_the_start", std::nullopt, k_start},
    {"unparsable_address_gives_the_start", "https://allowed example/", k_start},
};

class reload_rule : public ::testing::TestWithParam<reload_case> {};

TEST_P(reload_rule, loads_the_page_again_if_allowed_else_the_start) {
    const auto& row = GetParam();
    const auto start = url::parse(k_start).value();
    EXPECT_EQ(reload_address(row.webview_address, start, allow_one_host), row.expected);
}

INSTANTIATE_TEST_SUITE_P(table, reload_rule, ::testing::ValuesIn(k_reload_cases), varn::test::row_name);

TEST(reload_rule, without_a_callback_loads_the_start) {
    const auto start = url::parse(k_start).value();
    EXPECT_EQ(reload_address(std::string("https://allowed.example/app"), start, nullptr), k_start);
}

}  // namespace
}  // namespace varn::shell
