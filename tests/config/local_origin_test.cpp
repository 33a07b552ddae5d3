/*
 * Follows the built-in page from the compressed asset to the response that is served. A lookup
 * turns a path into the one stored page, decompression restores its text, and serving puts a fresh
 * nonce both into the page and into the policy that goes with it. The later table drives the nonce
 * filler alone, with policies and pages the real configuration does not have. Files under the
 * source directory are the reference for the page's bytes.
 */
#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_config.hpp"
#include "local_origin.hpp"
#include "row_name.hpp"

namespace {

using varn::config::build_app_config;

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

struct lookup_case {
    const char* name;
    const char* path;
};
// Paths with and without the extension, nested, relative and empty ones all have to end at the
// same key; a path that matches nothing falls back to the page and does not fail.
constexpr lookup_case k_lookups[] = {
    {"root", "/"},
    {"index", "/index.html"},
    {"index_without_extension", "/index"},
    {"deep_path", "/a/b/c"},
    {"deep_path_trailing_slash", "/a/b/c/"},
    {"empty", ""},
    {"relative_html", "x.html"},
    {"query_like", "/?q=1"},
};

// Names the row in test listings instead of dumping its bytes.
void PrintTo(const lookup_case& row, std::ostream* os) { *os << row.name; }

class asset_lookup : public ::testing::TestWithParam<lookup_case> {};

TEST_P(asset_lookup, every_path_yields_the_page) {
    const auto c = build_app_config().value();
    EXPECT_EQ(c.assets().find(GetParam().path).key, "/index.html");
}

INSTANTIATE_TEST_SUITE_P(local_origin, asset_lookup, ::testing::ValuesIn(k_lookups), varn::test::row_name);

TEST(local_origin, stored_stream_decompresses_to_the_page_file) {
    const auto c = build_app_config().value();
    // With a single entry stored, each lookup row above can only succeed by reaching this asset.
    ASSERT_EQ(c.assets().entries().size(), 1u);
    const auto& a = c.assets().entries()[0];
    const auto body = varn::config::decompress(a);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, read_file(VARN_SOURCE_DIR "/frontend/index.html"));
    // Shows that the stored bytes are really compressed and not a plain copy of the page.
    EXPECT_LT(a.brotli.size(), body->size());
}

TEST(local_origin, corrupt_stream_is_an_error) {
    static constexpr std::uint8_t k_garbage[] = {0xff, 0xff, 0xff, 0xff, 0x00};
    const varn::config::asset bad{"/x.html", "text/html", k_garbage};
    EXPECT_FALSE(varn::config::decompress(bad));
    // The first ten bytes of the real stream begin correctly but stop early; that must be an error
    // too, not a shortened page.
    const varn::config::asset truncated{"/x.html", "text/html",
                                        build_app_config().value().assets().entries()[0].brotli.first(10)};
    EXPECT_FALSE(varn::config::decompress(truncated));
}

// The nonce in the page's style element and the one in the header's style-src.
std::pair<std::string, std::string> nonces(const varn::config::local_response& r) {
    // The matches point into the strings of the response, so the results are copied out with str()
    // before returning. A failed search is reported by the expectations below and yields an empty
    // string, since a function that returns a value cannot use the asserting macros.
    std::smatch body_match, header_match;
    static const std::regex k_body(R"re(<style nonce="([0-9]+)">)re");
    // The pattern also fixes the order: the nonce comes after the sources the configuration
    // already had, and another directive follows it.
    static const std::regex k_header(R"re(style-src 'self' 'unsafe-inline' 'nonce-([0-9]+)';)re");
    EXPECT_TRUE(std::regex_search(r.body, body_match, k_body));
    EXPECT_TRUE(std::regex_search(r.content_security_policy, header_match, k_header));
    return {body_match[1].str(), header_match[1].str()};
}

TEST(local_origin, each_response_gets_its_own_matching_nonce) {
    const auto c = build_app_config().value();
    const auto first = varn::config::serve_local_origin(c, "/");
    const auto second = varn::config::serve_local_origin(c, "/a/b/c");
    ASSERT_TRUE(first && second);
    const auto [body1, header1] = nonces(*first);
    const auto [body2, header2] = nonces(*second);
    EXPECT_EQ(body1, header1);
    EXPECT_EQ(body2, header2);
    // Equal nonces here would mean that one was made once and reused between responses.
    EXPECT_NE(body1, body2);
    EXPECT_EQ(first->body.find("__VARN_STYLE_NONCE__"), std::string::npos);
    EXPECT_EQ(first->mime_type, "text/html");
    EXPECT_EQ(first->path, "/index.html");
}

TEST(local_origin, header_carries_the_three_directives) {
    const auto r = varn::config::serve_local_origin(build_app_config().value(), "/index.html");
    ASSERT_TRUE(r);
    const auto policy = varn::config::content_security_policy::parse(r->content_security_policy);
    ASSERT_EQ(policy.directives().size(), 3u);
    EXPECT_EQ(policy.directives()[0], (varn::config::csp_directive{"default-src", {"'self'"}}));
    EXPECT_EQ(policy.directives()[1].name, "style-src");
    // The two configured sources, 'self' and 'unsafe-inline', plus the nonce; 'self' is not added
    // a second time.
    EXPECT_EQ(policy.directives()[1].sources.size(), 3u);
    EXPECT_EQ(policy.directives()[2], (varn::config::csp_directive{"img-src", {"'self'", "data:"}}));
    // The filler adds a directive only for a placeholder it finds, so no script-src appears for
    // this page.
    EXPECT_EQ(policy.find("script-src"), nullptr);
}

TEST(local_origin, served_body_differs_from_the_file_only_by_the_nonce) {
    const auto r = varn::config::serve_local_origin(build_app_config().value(), "/");
    ASSERT_TRUE(r);
    const auto [nonce, unused] = nonces(*r);
    std::string expected = read_file(VARN_SOURCE_DIR "/frontend/index.html");
    const std::string placeholder = "__VARN_STYLE_NONCE__";
    // Replaces the first placeholder only, so the comparison also fails if the file holds a second
    // one. A file without any makes replace throw, because find then returns npos.
    expected.replace(expected.find(placeholder), placeholder.size(), nonce);
    EXPECT_EQ(r->body, expected);
}

// The filler on its own, with the policy it adds to: nonces shown as N, since each is fresh.
struct fill_case {
    const char* name;
    const char* policy;
    const char* page;
    const char* filled_page;
    const char* filled_policy;
};
const fill_case k_fills[] = {
    {"no_placeholder_leaves_the_policy", "default-src 'self'; style-src 'unsafe-inline'", "<p>x</p>", "<p>x</p>",
     "default-src 'self'; style-src 'unsafe-inline'"},
    {"style_and_two_scripts_each_get_a_nonce", "default-src 'self'",
     "<style nonce=\"__VARN_STYLE_NONCE__\"></style><script nonce=\"__VARN_SCRIPT_NONCE__\"></script>"
     "<script nonce=\"__VARN_SCRIPT_NONCE__\"></script>",
     "<style nonce=\"N\"></style><script nonce=\"N\"></script><script nonce=\"N\"></script>",
     "default-src 'self'; style-src 'self' 'nonce-N'; script-src 'self' 'nonce-N' 'nonce-N'"},
    {"a_directive_keeps_its_sources_first", "script-src https://a.example", "__VARN_SCRIPT_NONCE__", "N",
     "script-src https://a.example 'self' 'nonce-N'"},
    // The style placeholders are filled first; a script placeholder that overlaps one goes with it.
    {"overlapping_placeholders_fill_the_style_one", "", "__VARN_STYLE_NONCE__VARN_SCRIPT_NONCE__",
     "NVARN_SCRIPT_NONCE__", "style-src 'self' 'nonce-N'"},
};

void PrintTo(const fill_case& row, std::ostream* os) { *os << row.name; }

class nonce_fill : public ::testing::TestWithParam<fill_case> {};

TEST_P(nonce_fill, every_placeholder_gets_its_own_nonce_in_its_directive) {
    const fill_case& row = GetParam();
    auto policy = varn::config::content_security_policy::parse(row.policy);
    std::string page = row.page;
    // Filling changes both the page and the policy in place, so the policy is serialized only
    // after this call.
    ASSERT_TRUE(varn::config::fill_page_nonces(page, policy).has_value());
    const std::string text = policy.serialize();

    std::vector<std::string> nonces;
    const std::regex nonce_source("'nonce-([0-9]+)'");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), nonce_source); it != std::sregex_iterator(); ++it) {
        nonces.push_back((*it)[1]);
    }
    // Sorting brings equal nonces next to each other, which is the only place adjacent_find looks
    // for them.
    std::ranges::sort(nonces);
    EXPECT_EQ(std::ranges::adjacent_find(nonces), nonces.end()) << text;
    // Each run of digits in the page becomes N, so the pages in the table must not contain digits
    // of their own.
    EXPECT_EQ(std::regex_replace(page, std::regex("[0-9]+"), "N"), row.filled_page);
    EXPECT_EQ(std::regex_replace(text, nonce_source, "'nonce-N'"), row.filled_policy);
}

INSTANTIATE_TEST_SUITE_P(local_origin, nonce_fill, ::testing::ValuesIn(k_fills),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
