// The local origin's answer to a request: which requests it serves, and with what status, content
// type and headers; the page itself is the local origin's (tests/config), filled afresh each time.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app_config.hpp"
#include "local_request.hpp"
#include "row_name.hpp"

namespace varn::shell {
namespace {

struct request_case {
    const char* name;
    std::string address;
    std::optional<int> status;  // nullopt: not the local scheme's, left to the webview
};

const request_case k_request_cases[] = {
    {"root", "varn://localhost/", 200},
    {"any_path", "varn://localhost/some/page.html?x=1#y", 200},
    {"upper_case_scheme", "VARN://localhost/", 200},
    {"other_host", "varn://example.com/", 404},
    {"port", "varn://localhost:8080/", 404},
    {"credentials", "varn://user:secret@localhost/", 404},
    {"no_host", "varn:/index.html", 404},
    {"does_not_parse", "varn://local host/", 404},
    {"https", "https://localhost/", std::nullopt},
    {"about_blank", "about:blank", std::nullopt},
    {"scheme_as_path", "https://example.com/varn://localhost/", std::nullopt},
};

class local_request : public ::testing::TestWithParam<request_case> {};

TEST_P(local_request, answers_the_local_origin_only) {
    const auto& row = GetParam();
    const auto configuration = config::build_app_config().value();
    const auto answer = answer_local_request(configuration, row.address);
    ASSERT_EQ(answer.has_value(), row.status.has_value());
    if (!answer) return;
    EXPECT_EQ(answer->status, *row.status);
    if (answer->status != 200) {
        // A refusal has no body and no header, and its reason names it.
        EXPECT_EQ(answer->reason, "Not Found");
        EXPECT_TRUE(answer->headers.empty());
        EXPECT_TRUE(answer->body.empty());
        return;
    }
    EXPECT_EQ(answer->reason, "OK");
    ASSERT_EQ(answer->headers.size(), 2U);
    EXPECT_EQ(answer->headers[0].name, "Content-Type");
    EXPECT_EQ(answer->content_type(), "text/html; charset=utf-8");
    EXPECT_EQ(answer->headers[1].name, "Content-Security-Policy");
    EXPECT_NE(answer->headers[1].value.find("nonce-"), std::string::npos);
    // The page carries the nonces its policy names.
    const auto& policy = answer->headers[1].value;
    const auto start = policy.find("nonce-") + 6;
    const std::string nonce = policy.substr(start, policy.find('\'', start) - start);
    EXPECT_NE(answer->body.find(nonce), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(table, local_request, ::testing::ValuesIn(k_request_cases), varn::test::row_name);

TEST(local_request, draws_fresh_nonces_for_each_answer) {
    const auto configuration = config::build_app_config().value();
    const auto first = answer_local_request(configuration, "varn://localhost/");
    const auto second = answer_local_request(configuration, "varn://localhost/");
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->headers[1].value, second->headers[1].value);
}

struct header_case {
    const char* name;
    std::vector<response_header> headers;
    std::string lines;
};

const header_case k_header_cases[] = {
    {"none", {}, ""},
    {"one", {{"Content-Type", "text/plain"}}, "Content-Type: text/plain"},
    {"two",
     {{"Content-Type", "text/html; charset=utf-8"}, {"Content-Security-Policy", "default-src 'none'"}},
     "Content-Type: text/html; charset=utf-8\r\nContent-Security-Policy: default-src 'none'"},
};

class header_lines_table : public ::testing::TestWithParam<header_case> {};

TEST_P(header_lines_table, joins_name_and_value_lines_by_crlf) {
    EXPECT_EQ(header_lines(GetParam().headers), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(table, header_lines_table, ::testing::ValuesIn(k_header_cases), varn::test::row_name);

}  // namespace
}  // namespace varn::shell
