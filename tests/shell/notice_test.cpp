#include "notice.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "app_config.hpp"

namespace {

using varn::config::build_app_config;
using varn::shell::notice_document;
using varn::shell::with_policy_in_document;

// The nonces of a text: the style element's and the policy's.
std::string first_match(const std::string& text, const std::regex& pattern) {
    std::smatch match;
    return std::regex_search(text, match, pattern) ? match[1].str() : std::string();
}

TEST(Notice, TheLocalPageWithItsPolicyAndAFreshNonceInTheDocument) {
    const auto config = build_app_config().value();
    const auto first = notice_document(config);
    const auto second = notice_document(config);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->find("No ha sido posible abrir el servicio. Comprueba la conexión e inténtalo de nuevo."),
              std::string::npos);
    const std::regex style_nonce("<style nonce=\"([0-9]+)\">");
    const std::regex policy_nonce("style-src[^;\"]*'nonce-([0-9]+)'");
    const std::string nonce = first_match(*first, style_nonce);
    ASSERT_FALSE(nonce.empty());
    EXPECT_EQ(first_match(*first, policy_nonce), nonce);
    EXPECT_NE(first_match(*second, style_nonce), nonce);
    // The policy comes first in the head, before any style of the page.
    const auto policy_at = first->find("<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'self'");
    EXPECT_NE(policy_at, std::string::npos);
    EXPECT_EQ(policy_at, first->find("<head>") + 6);
}

TEST(Notice, ThePolicyIsWrittenAsAttributeText) {
    const varn::config::local_response cases[] = {
        {"/index.html", "text/html", "<html><head><title>t</title></head></html>", "a \"b\" & <c>"},
        {"/index.html", "text/html", "<p>no head</p>", "x"},
    };
    EXPECT_EQ(with_policy_in_document(cases[0]),
              "<html><head><meta http-equiv=\"Content-Security-Policy\" content=\"a &quot;b&quot; &amp; &lt;c&gt;\">"
              "<title>t</title></head></html>");
    EXPECT_EQ(with_policy_in_document(cases[1]),
              "<meta http-equiv=\"Content-Security-Policy\" content=\"x\"><p>no head</p>");
}

}  // namespace
