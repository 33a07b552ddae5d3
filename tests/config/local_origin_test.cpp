#include <fstream>
#include <regex>
#include <sstream>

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

INSTANTIATE_TEST_SUITE_P(local_origin, asset_lookup, ::testing::ValuesIn(k_lookups),
                         varn::test::row_name);

TEST(local_origin, stored_stream_decompresses_to_the_page_file) {
    const auto c = build_app_config().value();
    ASSERT_EQ(c.assets().entries().size(), 1u);
    const auto& a = c.assets().entries()[0];
    const auto body = varn::config::decompress(a);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, read_file(VARN_SOURCE_DIR "/frontend/index.html"));
    EXPECT_LT(a.brotli.size(), body->size());
}

TEST(local_origin, corrupt_stream_is_an_error) {
    static constexpr std::uint8_t k_garbage[] = {0xff, 0xff, 0xff, 0xff, 0x00};
    const varn::config::asset bad{"/x.html", "text/html", k_garbage};
    EXPECT_FALSE(varn::config::decompress(bad));
    const varn::config::asset truncated{"/x.html", "text/html",
                                        build_app_config().value().assets().entries()[0].brotli.first(10)};
    EXPECT_FALSE(varn::config::decompress(truncated));
}

// The nonce in the page's style element and the one in the header's style-src.
std::pair<std::string, std::string> nonces(const varn::config::local_response& r) {
    std::smatch body_match, header_match;
    static const std::regex k_body(R"re(<style nonce="([0-9]+)">)re");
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
    EXPECT_EQ(policy.directives()[1].sources.size(), 3u);
    EXPECT_EQ(policy.directives()[2], (varn::config::csp_directive{"img-src", {"'self'", "data:"}}));
    EXPECT_EQ(policy.find("script-src"), nullptr);
}

TEST(local_origin, served_body_differs_from_the_file_only_by_the_nonce) {
    const auto r = varn::config::serve_local_origin(build_app_config().value(), "/");
    ASSERT_TRUE(r);
    const auto [nonce, unused] = nonces(*r);
    std::string expected = read_file(VARN_SOURCE_DIR "/frontend/index.html");
    const std::string placeholder = "__VARN_STYLE_NONCE__";
    expected.replace(expected.find(placeholder), placeholder.size(), nonce);
    EXPECT_EQ(r->body, expected);
}

}  // namespace
