// Behaviour of the URL parser beyond the conformance data: arbitrary bytes in, failure as a
// value, the record's fields, and the serializations the shell relies on.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "icu_idna.hpp"
#include "row_name.hpp"
#include "url.hpp"
#include "url_internal.hpp"

namespace {

using varn::url::parse;

struct href_case {
    const char* name;
    std::string_view input;  // may hold any byte, NUL included
    const char* href;        // nullptr: the input must fail to parse
};

using namespace std::string_view_literals;

// clang-format off
const href_case k_href_cases[] = {
    {"nul_in_path_is_encoded", "https://a.example/x\0y"sv, "https://a.example/x%00y"},
    {"nul_in_host_fails", "https://a.exa\0mple/"sv, nullptr},
    {"invalid_utf8_in_path_is_replaced", "https://a.example/\xFF\xC0"sv, "https://a.example/%EF%BF%BD%EF%BF%BD"},
    {"truncated_utf8_at_end", "https://a.example/\xE2\x82"sv, "https://a.example/%EF%BF%BD"},
    {"surrogate_bytes_are_replaced", "https://a.example/?\xED\xA0\x80"sv, "https://a.example/?%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
    {"overlong_slash_is_not_a_slash", "https://a.example/\xC0\xAF"sv, "https://a.example/%EF%BF%BD%EF%BF%BD"},
    {"invalid_utf8_in_host_fails", "https://a\xFF.example/"sv, nullptr},
    {"only_controls", "\x01\x02 \t\n"sv, nullptr},
    {"idn_host", "https://b\xC3\xBC" "cher.example/"sv, "https://xn--bcher-kva.example/"},
    {"ipv4_octal_hex", "http://0300.0xa8.0.01/"sv, "http://192.168.0.1/"},
    {"ipv4_too_large", "http://4294967296/"sv, nullptr},
    {"ipv6_compressed", "http://[2001:DB8:0:0:0:0:0:1]:8080/"sv, "http://[2001:db8::1]:8080/"},
    {"ipv6_embedded_ipv4", "http://[::ffff:192.168.0.1]/"sv, "http://[::ffff:c0a8:1]/"},
    {"ipv6_unterminated", "http://[::1/"sv, nullptr},
    {"opaque_host_keeps_case", "sc://A%2fB/"sv, "sc://A%2fB/"},
    {"opaque_host_forbidden", "sc://a b/"sv, nullptr},
    {"dot_segments", "https://a.example/a/./b/../../c/%2e%2E/d"sv, "https://a.example/d"},
    {"default_port_dropped", "https://a.example:443/"sv, "https://a.example/"},
    {"port_too_large", "https://a.example:65536/"sv, nullptr},
    {"long_port_digits", "https://a.example:000000000000000000000000000443/"sv, "https://a.example/"},
    {"userinfo_encoded", "https://us er:pa@ss@a.example/"sv, "https://us%20er:pa%40ss@a.example/"},
    {"path_looking_like_host", "web+x:/.//not-a-host/"sv, "web+x:/.//not-a-host/"},
    {"file_drive_letter", "file:///C|/dir/../x"sv, "file:///C:/x"},
};
// clang-format on

class href : public ::testing::TestWithParam<href_case> {};

TEST_P(href, parses_to) {
    const href_case& row = GetParam();
    const auto url = parse(row.input);
    // Without the system's ICU a host that needs UTS #46 processing does not parse.
    const bool needs_icu = std::string_view(row.name) == "idn_host";
    if (row.href == nullptr || (needs_icu && varn::os::system_icu_idna() == nullptr)) {
        EXPECT_FALSE(url.has_value()) << url->href();
        return;
    }
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->href(), row.href);
    const auto again = parse(url->href());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->href(), url->href());
}

INSTANTIATE_TEST_SUITE_P(url_parser, href, ::testing::ValuesIn(k_href_cases), varn::test::row_name);

TEST(url_record, fields_of_a_full_url) {
    const auto url = parse("HTTPS://User:Pw@Example.COM:8443/a/b?q=1#f");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->username, "User");
    EXPECT_EQ(url->password, "Pw");
    EXPECT_EQ(url->host, "example.com");
    EXPECT_EQ(url->port, 8443);
    EXPECT_FALSE(url->opaque_path);
    EXPECT_EQ(url->path, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(url->query, "q=1");
    EXPECT_EQ(url->fragment, "f");
    EXPECT_EQ(url->origin(), "https://example.com:8443");
    EXPECT_EQ(url->host_text(), "example.com:8443");
    EXPECT_EQ(url->port_text(), "8443");
}

TEST(url_record, opaque_path_and_null_origin) {
    const auto url = parse("mailto:someone@example.com?subject=hi");
    ASSERT_TRUE(url.has_value());
    EXPECT_TRUE(url->opaque_path);
    EXPECT_FALSE(url->host.has_value());
    EXPECT_EQ(url->pathname(), "someone@example.com");
    EXPECT_EQ(url->origin(), "null");
}

TEST(url_record, relative_resolution_against_a_base) {
    const auto base = parse("https://a.example/dir/page?x#y");
    ASSERT_TRUE(base.has_value());
    const auto url = parse("../other?z", &*base);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->href(), "https://a.example/other?z");
    EXPECT_EQ(parse(url->href()), url);
    EXPECT_FALSE(parse("../other").has_value());
}

// Every prefix of a long, varied address parses or fails without harm, and whatever parses
// serializes to a URL that parses back to itself.
TEST(url_parser, every_prefix_is_handled) {
    const std::string text =
        "https://u:p@[::ffff:1.2.3.4]:8080/a/%2e./b\\c?d=\xC3\xA9&e#f g\x01"
        "file://C|/x/../y sc://h%zz/%2e/z data:x ,y #z";
    for (std::size_t n = 0; n <= text.size(); ++n) {
        const auto url = parse(std::string_view(text).substr(0, n));
        if (url) {
            const auto again = parse(url->href());
            ASSERT_TRUE(again.has_value()) << n;
            EXPECT_EQ(again->href(), url->href()) << n;
        }
    }
}

// The parser converts domains of Latin-1 letters itself instead of asking ICU. Over every domain
// of up to five symbols from an alphabet that covers the cases of that conversion (capitals, the
// kept sharp s, hyphens, empty labels, Punycode-like prefixes, a symbol it leaves to ICU), and
// over labels around the length limit, whatever it converts must equal ICU's result.
TEST(url_host, latin_domains_convert_as_icu_does) {
    if (varn::os::system_icu_idna() == nullptr) GTEST_SKIP() << "the system has no ICU to compare with";
    const std::string_view symbols[] = {"a",        "Z",        "0",        "-",        ".",        "x",       "n",
                                        "\xC3\xBC", "\xC3\x9C", "\xC3\x9F", "\xC3\xBF", "\xC3\x80", "\xC3\x97"};
    std::vector<std::string> domains{""};
    std::size_t level_begin = 0;
    for (int length = 1; length <= 5; ++length) {
        const std::size_t level_end = domains.size();
        for (std::size_t i = level_begin; i < level_end; ++i) {
            for (const std::string_view symbol : symbols) {
                domains.push_back(domains[i] + std::string(symbol));
            }
        }
        level_begin = level_end;
    }
    for (const std::size_t letters : {1U, 30U, 61U, 62U, 63U, 64U, 70U}) {
        std::string label;
        for (std::size_t i = 0; i < letters; ++i) {
            label += (i % 3 == 0) ? "\xC3\xA4" : "b";
        }
        domains.push_back(label + ".example");
        domains.push_back("a." + label);
    }
    std::size_t converted = 0;
    std::size_t left_to_icu = 0;
    for (const std::string& domain : domains) {
        const auto latin = varn::url::detail::latin_domain_to_ascii(domain);
        if (!latin) {
            ++left_to_icu;
            continue;
        }
        ++converted;
        const auto icu = varn::url::detail::uts46_to_ascii(domain);
        ASSERT_TRUE(icu.has_value()) << domain;
        ASSERT_EQ(*latin, *icu) << domain;
    }
    EXPECT_GT(converted, 100000U);
    EXPECT_GT(left_to_icu, 10000U);
}

// The internationalised page address of the shell, with capitals, takes the Latin-1 conversion
// and serializes with its Punycode host.
TEST(url_host, latin_host_in_an_address) {
    if (varn::os::system_icu_idna() == nullptr) GTEST_SKIP() << "without the system's ICU no such host parses";
    const auto url = parse(
        "https://B\xC3\x9C"
        "CHER.example/k\xC3\xA4se");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->href(), "https://xn--bcher-kva.example/k%C3%A4se");
}

}  // namespace
