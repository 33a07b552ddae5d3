// The page-address test and its QELO narrowing, on addresses as a browser presents them: each row
// is parsed by the URL parser first, and an address that does not parse is refused.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "build_config.hpp"
#include "icu_idna.hpp"
#include "page_policy.hpp"
#include "row_name.hpp"
#include "url.hpp"

namespace {

struct policy_case {
    const char* name;
    const char* address;  // {qelo}, {dev}, {main} and {online} stand for the configured hosts
    bool allowed;         // is_allowed_page_address
    bool qelo;            // is_qelo_page_address
};

// clang-format off
constexpr policy_case k_cases[] = {
    // The allowed hosts themselves.
    {"prod_root", "https://{qelo}/", true, true},
    {"dev_root", "https://{dev}/", true, true},
    {"prod_no_path", "https://{qelo}", true, true},
    {"path_query_fragment", "https://{qelo}/app/x/../y?q=1&r=%2F#frag", true, true},
    {"dev_deep_path", "https://{dev}/a/b/c.html?x#y", true, true},
    {"signin_main", "https://{main}/common/oauth2/v2.0/authorize?client_id=x", true, false},
    {"signin_online", "https://{online}/tenant/login", true, false},
    // Ports: the default port is dropped by the parser, any other fails.
    {"explicit_443", "https://{dev}:443/", true, true},
    {"explicit_0443", "https://{dev}:0443/", true, true},
    {"port_8443", "https://{dev}:8443/", false, false},
    {"port_80", "https://{qelo}:80/", false, false},
    {"port_0", "https://{qelo}:0/", false, false},
    {"port_overflow", "https://{qelo}:65536/", false, false},
    {"signin_port_8443", "https://{main}:8443/", false, false},
    // Other schemes.
    {"http", "http://{qelo}/", false, false},
    {"http_port_443", "http://{qelo}:443/", false, false},
    {"wss", "wss://{qelo}/", false, false},
    {"ftp", "ftp://{qelo}/", false, false},
    {"about_blank", "about:blank", false, false},
    {"data", "data:text/html,<script>location='https://{qelo}/'</script>", false, false},
    {"file", "file:///home/user/index.html", false, false},
    {"file_with_host", "file://{qelo}/index.html", false, false},
    {"blob", "blob:https://{qelo}/5f0c5e1c-4b3c-4c21-9d6b-3a0c0b8e2f11", false, false},
    {"javascript", "javascript:alert(document.domain)", false, false},
    {"javascript_authority", "javascript://{qelo}/%0aalert(1)", false, false},
    {"https_look_alike_scheme", "https+x://{qelo}/", false, false},
    {"non_special_opaque", "web+qelo:https://{qelo}/", false, false},
    // User information.
    {"username", "https://u@{dev}/", false, false},
    {"username_password", "https://u:p@{dev}/", false, false},
    {"password_only", "https://:p@{dev}/", false, false},
    {"empty_userinfo_normalised", "https://@{dev}/", true, true},
    {"empty_user_and_password_normalised", "https://:@{dev}/", true, true},
    {"allowed_host_as_username", "https://{dev}@evil.example/", false, false},
    {"allowed_host_and_port_as_userinfo", "https://{dev}:443@evil.example/", false, false},
    {"double_at", "https://evil.example@{dev}@evil.example/", false, false},
    {"encoded_at_in_host", "https://{dev}%40evil.example/", false, false},
    // Fragment, query and backslash tricks.
    {"hash_before_at", "https://evil.example#@{dev}/", false, false},
    {"query_before_at", "https://evil.example?@{dev}/", false, false},
    {"backslash_before_at", "https://evil.example\\@{dev}/", false, false},
    {"backslash_slashes", "https:\\\\{dev}\\app", true, true},
    {"mixed_slashes", "https:/\\{dev}/", true, true},
    {"missing_slashes", "https:{dev}/", true, true},
    {"many_slashes", "https:////{dev}/", true, true},
    {"hash_in_host_position", "https://#{dev}/", false, false},
    // Tabs, newlines, spaces and control characters.
    {"tab_in_host", "https://qelo-\tdev.varn.example/", true, true},
    {"newline_in_scheme", "ht\ntps://{dev}/", true, true},
    {"cr_lf_in_host", "https://{dev}\r\n/", true, true},
    {"leading_and_trailing_space", "  https://{dev}/  ", true, true},
    {"space_in_host", "https://{dev} /", false, false},
    {"nul_in_host", "https://{dev}%00/", false, false},
    // Case and encodings of the host.
    {"upper_case", "HTTPS://QELO-DEV.VARN.EXAMPLE/", true, true},
    {"mixed_case_signin", "https://LOGIN.MicrosoftOnline.COM/", true, false},
    {"percent_encoded_hyphen", "https://qelo%2Ddev.varn.example/", true, true},
    {"percent_encoded_dot", "https://qelo-dev%2Evarn.example/", true, true},
    {"percent_encoded_slash", "https://{dev}%2F.evil.example/", false, false},
    {"fullwidth_letters", "https://\xEF\xBD\x91\xEF\xBD\x85\xEF\xBD\x8C\xEF\xBD\x8F-dev.varn.example/", true, true},
    {"ideographic_full_stop", "https://qelo-dev\xE3\x80\x82varn.example/", true, true},
    {"soft_hyphen_ignored", "https://qelo-dev.varn.exa\xC2\xADmple/", true, true},
    {"zero_width_space_ignored", "https://qelo-dev\xE2\x80\x8B.varn.example/", true, true},
    {"cyrillic_e_look_alike", "https://q\xD0\xB5lo-dev.varn.example/", false, false},
    {"punycode_host", "https://xn--qelo-dev-6ya.varn.example/", false, false},
    {"invalid_utf8_in_host", "https://qelo-dev\xFF.varn.example/", false, false},
    // Host shape.
    {"trailing_dot", "https://{dev}./", false, false},
    {"trailing_dot_signin", "https://{main}./", false, false},
    {"leading_dot", "https://.{dev}/", false, false},
    {"subdomain", "https://evil.{dev}/", false, false},
    {"subdomain_of_signin", "https://evil.{online}/", false, false},
    {"look_alike_prefix", "https://evil{dev}/", false, false},
    {"allowed_host_as_subdomain", "https://{dev}.evil.example/", false, false},
    {"parent_domain", "https://varn.example/", false, false},
    {"empty_host", "https:///", false, false},
    {"ipv4", "https://127.0.0.1/", false, false},
    {"ipv4_hex", "https://0x7f.1/", false, false},
    {"ipv4_decimal", "https://2130706433/", false, false},
    {"ipv6", "https://[::1]/", false, false},
    {"ipv6_mapped", "https://[::ffff:127.0.0.1]/", false, false},
    {"not_a_url", "qelo-dev.varn.example", false, false},
    {"empty", "", false, false},
};
// clang-format on

std::string expand(std::string_view pattern) {
    struct placeholder {
        std::string_view name;
        std::string_view value;
    };
    const placeholder placeholders[] = {
        {"{qelo}", varn::build::k_qelo_host},
        {"{dev}", varn::build::k_qelo_dev_host},
        {"{main}", varn::build::k_signin_host_main},
        {"{online}", varn::build::k_signin_host_online},
    };
    std::string out(pattern);
    for (const placeholder& p : placeholders) {
        for (std::size_t at = out.find(p.name); at != std::string::npos; at = out.find(p.name, at + p.value.size())) {
            out.replace(at, p.name.size(), p.value);
        }
    }
    return out;
}

class page_address : public ::testing::TestWithParam<policy_case> {};

// A host with a byte outside ASCII, or a percent-encoded one, needs UTS #46 processing.
bool needs_uts46_mapping(std::string_view address) {
    const auto start = address.find("//");
    if (start == std::string_view::npos) return false;
    std::string_view authority = address.substr(start + 2);
    authority = authority.substr(0, authority.find_first_of("/?#\\"));
    const auto at = authority.rfind('@');
    const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    for (std::size_t i = 0; i < host.size(); ++i) {
        if (static_cast<unsigned char>(host[i]) >= 0x80) return true;
        // A percent-encoded byte above ASCII (%80 to %FF).
        if (host[i] == '%' && i + 2 < host.size() &&
            std::string_view("89abcdefABCDEF").find(host[i + 1]) != std::string_view::npos)
            return true;
    }
    return false;
}

TEST_P(page_address, decides_as_expected) {
    const policy_case& row = GetParam();
    const std::string address = expand(row.address);
    const auto parsed = varn::url::parse(address);
    const bool allowed = parsed && varn::is_allowed_page_address(*parsed);
    const bool qelo = parsed && varn::is_qelo_page_address(*parsed);
    // Without the system's ICU (Windows before 1903, Wine) a host that needs UTS #46 mapping does
    // not parse, and its page is refused: the safe side.
    if (varn::os::system_icu_idna() == nullptr && needs_uts46_mapping(address)) {
        EXPECT_FALSE(parsed.has_value()) << address;
        return;
    }
    EXPECT_EQ(allowed, row.allowed) << address << " -> " << (parsed ? parsed->href() : "(no parse)");
    EXPECT_EQ(qelo, row.qelo) << address << " -> " << (parsed ? parsed->href() : "(no parse)");
    // The narrowing never lets through what the page-address test refuses.
    EXPECT_TRUE(!qelo || allowed);
    // The origin text of a QELO page is https:// and the host alone.
    if (qelo) {
        EXPECT_EQ(parsed->origin(), "https://" + *parsed->host);
        EXPECT_TRUE(parsed->host == varn::build::k_qelo_host || parsed->host == varn::build::k_qelo_dev_host);
    }
}

INSTANTIATE_TEST_SUITE_P(policy, page_address, ::testing::ValuesIn(k_cases), varn::test::row_name);

// Records built by hand reach the test too (the shell may pass a URL it did not parse itself):
// each condition is checked on its own.
TEST(page_address_record, each_condition_refuses_on_its_own) {
    auto good = varn::url::parse(expand("https://{qelo}/"));
    ASSERT_TRUE(good.has_value());
    ASSERT_TRUE(varn::is_allowed_page_address(*good));

    auto no_host = *good;
    no_host.host.reset();
    EXPECT_FALSE(varn::is_allowed_page_address(no_host));

    auto with_port = *good;
    with_port.port = 443;
    EXPECT_FALSE(varn::is_allowed_page_address(with_port));

    auto with_password = *good;
    with_password.password = "p";
    EXPECT_FALSE(varn::is_allowed_page_address(with_password));

    auto with_user = *good;
    with_user.username = "u";
    EXPECT_FALSE(varn::is_allowed_page_address(with_user));

    auto upper_scheme = *good;
    upper_scheme.scheme = "HTTPS";
    EXPECT_FALSE(varn::is_allowed_page_address(upper_scheme));

    auto upper_host = *good;
    for (char& c : *upper_host.host) {
        c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    EXPECT_FALSE(varn::is_allowed_page_address(upper_host));
}

}  // namespace
