// The runtime_assertion handler: page address, origin test, origin text, challenge length, and
// the agent behind them over a real socket.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>

#include "agent_process.hpp"
#include "agent_protocol.hpp"
#include "build_config.hpp"
#include "row_name.hpp"
#include "runtime_assertion.hpp"

namespace {

using namespace varn::agent_runtime;
using varn::test::agent_process;
using varn::test::open_descriptor_count;

// At 64 bytes this lies inside the accepted range of 48 to 512, so rows that use it test something
// other than the challenge's length.
const std::string k_challenge(64, 'c');

// Addresses are written with {qelo}, {dev} and {signin} for the build's hosts.
std::string address_of(std::string text) {
    // A name includes both braces, so "{signin}" does not match inside "{signin_main}" and the
    // order of the pairs does not matter.
    const std::pair<std::string, std::string_view> hosts[] = {
        {"{qelo}", varn::build::k_qelo_host},
        {"{dev}", varn::build::k_qelo_dev_host},
        {"{signin}", varn::build::k_signin_host_online},
        {"{signin_main}", varn::build::k_signin_host_main},
    };
    for (const auto& [name, host] : hosts) {
        // The search starts again from the front after a replacement, so a placeholder may occur
        // several times. The loop ends because a host does not contain its own placeholder.
        for (auto at = text.find(name); at != std::string::npos; at = text.find(name)) {
            text.replace(at, name.size(), host);
        }
    }
    // {DEV}: the development host in upper case, as a page might spell it.
    for (auto at = text.find("{DEV}"); at != std::string::npos; at = text.find("{DEV}")) {
        // A copy, because the build's constant must keep its spelling for the expected origin. The
        // search above is case-sensitive and has left "{DEV}" untouched.
        std::string upper(varn::build::k_qelo_dev_host);
        for (char& c : upper) {
            // std::toupper is undefined for negative values, which a plain char may hold, hence
            // the cast to unsigned char first.
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        // 5 is the length of "{DEV}"; a longer placeholder would need another number here.
        text.replace(at, 5, upper);
    }
    return text;
}

// A row without an error must pass and is checked against origin. A row with an error leaves
// origin at its default, which the test then does not read.
struct address_case {
    const char* name;
    std::optional<const char*> address;  // nullopt: the webview reports no address
    std::optional<command_error> error;
    const char* origin = "";  // the origin text the agent must receive when the call passes
};

// Three groups: addresses that pass, addresses that cannot be read as a URL (page_address), and
// readable ones whose origin is not accepted (origin). Ports show the difference: 443 is the
// default for https and vanishes from the origin text, 8443 is a valid port but another origin,
// and 99999 is above 65535, so the address itself is bad.
const address_case k_address_cases[] = {
    {"qelo_root", "https://{qelo}/", std::nullopt, "https://{qelo}"},
    {"dev_root", "https://{dev}/", std::nullopt, "https://{dev}"},
    {"qelo_path_query_fragment", "https://{qelo}/app/inicio?x=1&y=%20#frag", std::nullopt, "https://{qelo}"},
    {"dev_deep_path", "https://{dev}/a/b/c/", std::nullopt, "https://{dev}"},
    {"no_path", "https://{qelo}", std::nullopt, "https://{qelo}"},
    {"explicit_443", "https://{qelo}:443/app", std::nullopt, "https://{qelo}"},
    {"explicit_443_dev", "https://{dev}:443", std::nullopt, "https://{dev}"},
    {"upper_case_scheme_and_host", "HTTPS://{DEV}/", std::nullopt, "https://{dev}"},

    {"no_address", std::nullopt, command_error::page_address},
    {"empty_address", "", command_error::page_address},
    {"not_a_url", "no es una direcci\xC3\xB3n", command_error::page_address},
    {"bad_port", "https://{qelo}:99999/", command_error::page_address},
    {"bad_host", "https://qe lo.varn.example/", command_error::page_address},

    {"port_8443", "https://{qelo}:8443/", command_error::origin},
    {"port_80", "https://{dev}:80/", command_error::origin},
    {"http", "http://{qelo}/", command_error::origin},
    {"user_name", "https://user@{qelo}/", command_error::origin},
    {"password", "https://:secret@{qelo}/", command_error::origin},
    {"user_and_password", "https://user:secret@{dev}/", command_error::origin},
    {"trailing_dot", "https://{qelo}./", command_error::origin},
    {"signin_online", "https://{signin}/", command_error::origin},
    {"signin_main", "https://{signin_main}/", command_error::origin},
    {"sub_domain", "https://x.{qelo}/", command_error::origin},
    {"look_alike_suffix", "https://{qelo}.evil.example/", command_error::origin},
    {"ip_literal", "https://127.0.0.1/", command_error::origin},
    {"local_origin", "about:blank", command_error::origin},
    {"file", "file:///home/user/index.html", command_error::origin},
    {"wss", "wss://{qelo}/", command_error::origin},
};

class page_address : public ::testing::TestWithParam<address_case> {};

// Each row starts its own agent, so the request log begins empty and its exact content can be
// compared.
TEST_P(page_address, origin_test_and_origin_text) {
    const auto& row = GetParam();
    agent_process agent("valid");
    // Owns the expanded text for the whole test, since the handler gets a view into it. A row
    // without an address stays nullopt, which is a different input from the empty string.
    std::optional<std::string> address;
    if (row.address) {
        address = address_of(*row.address);
    }
    // Counted once the agent is running, so that what the harness holds for it is in both counts
    // and a difference comes from the call alone.
    const std::size_t descriptors = open_descriptor_count();
    // Both arms of the conditional need a common type, so the view is wrapped in an optional
    // explicitly.
    const auto result = runtime_assertion(address ? std::optional<std::string_view>(*address) : std::nullopt,
                                          k_challenge, agent.endpoint());
    EXPECT_EQ(open_descriptor_count(), descriptors);
    if (row.error) {
        // The streamed text is evaluated only when the assertion fails, which is when a result
        // exists, so the dereference is valid there.
        ASSERT_FALSE(result.has_value()) << to_page_json(*result);
        EXPECT_EQ(result.error(), *row.error) << page_text(result.error());
        // The agent was not contacted: after one valid call, it has seen that call alone. It
        // serves connections in order, so an earlier connection would be in its log first.
        ASSERT_TRUE(
            runtime_assertion("https://" + std::string(varn::build::k_qelo_host) + "/", k_challenge, agent.endpoint())
                .has_value());
        EXPECT_EQ(agent.requests().size(), 1u);
    } else {
        ASSERT_TRUE(result.has_value()) << page_text(result.error());
        // The expected origin holds placeholders too and goes through the same expansion as the
        // address.
        const std::string origin = address_of(row.origin);
        EXPECT_EQ(result->origin, origin);
        EXPECT_EQ(result->challenge, k_challenge);
        // Comparing the whole log proves two things at once: a single request was sent, and its
        // bytes are those of make_request_line for the bare origin, without path, query or
        // fragment.
        EXPECT_EQ(agent.requests(), std::vector<std::string>{*make_request_line(origin, k_challenge)});
    }
}

INSTANTIATE_TEST_SUITE_P(runtime_assertion, page_address, ::testing::ValuesIn(k_address_cases), varn::test::row_name);

// std::string's fill constructor repeats a single char, so characters of several bytes need this.
// With times at 0 the result is empty.
std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

struct challenge_case {
    const char* name;
    std::string challenge;
    bool passes;
};

// Both bounds are inclusive: 48 and 512 bytes pass, 47 and 513 do not. "chars_47_bytes_48" is 46 +
// 2 = 48 bytes, 128 four-byte characters make 512, and 171 three-byte ones make 513. The surrogate
// rows are 63 bytes long, so their length is fine and the surrogate alone has them refused, under
// the same error as a wrong length. U+D7FF, the last code point before the surrogates, passes at
// that same length.
const challenge_case k_challenge_cases[] = {
    {"empty", "", false},
    {"bytes_47", std::string(47, 'a'), false},
    {"bytes_48", std::string(48, 'a'), true},
    {"bytes_512", std::string(512, 'a'), true},
    {"bytes_513", std::string(513, 'a'), false},
    // Counted in UTF-8 bytes, not characters.
    {"chars_47_bytes_48", std::string(46, 'a') + "\xC3\xA9", true},
    {"chars_46_bytes_47", std::string(45, 'a') + "\xC3\xA9", false},
    {"four_byte_chars_512", repeated("\xF0\x9F\x98\x80", 128), true},
    {"three_byte_chars_513", repeated("\xE2\x82\xAC", 171), false},
    {"twelve_emoji_48_bytes", repeated("\xF0\x9F\x98\x80", 12), true},
    // No character set is tested: control characters and JSON specials pass unchanged.
    {"any_characters", std::string(40, 'a') + std::string("\"\\\n\t\x01\x7f{}", 8), true},
    // A page's lone surrogate, which the shell hands on in generalized UTF-8, is no text.
    {"lone_high_surrogate", "\xED\xA0\x80" + std::string(60, 'a'), false},
    {"lone_low_surrogate_last", std::string(60, 'a') + "\xED\xBF\xBF", false},
    {"last_before_surrogates", std::string(60, 'a') + "\xED\x9F\xBF", true},
};

class challenge_length : public ::testing::TestWithParam<challenge_case> {};

// The page address is fixed and valid, so the challenge alone decides the outcome.
TEST_P(challenge_length, counted_in_utf8_bytes) {
    const auto& row = GetParam();
    agent_process agent("valid");
    const std::string address = "https://" + std::string(varn::build::k_qelo_dev_host) + "/app";
    const auto result = runtime_assertion(address, row.challenge, agent.endpoint());
    if (row.passes) {
        ASSERT_TRUE(result.has_value()) << page_text(result.error());
        // The challenge must come back byte for byte, which matters most for the row with quotes,
        // a backslash and control characters.
        EXPECT_EQ(result->challenge, row.challenge);
        EXPECT_EQ(agent.requests().size(), 1u);
    } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), command_error::challenge_length);
        // A valid call to the same agent follows the refusal; if the refused challenge had been
        // sent, the log would hold two requests instead of this one.
        ASSERT_TRUE(runtime_assertion(address, k_challenge, agent.endpoint()).has_value());
        EXPECT_EQ(agent.requests(), std::vector<std::string>{*make_request_line(
                                        "https://" + std::string(varn::build::k_qelo_dev_host), k_challenge)});
    }
}

INSTANTIATE_TEST_SUITE_P(runtime_assertion, challenge_length, ::testing::ValuesIn(k_challenge_cases),
                         varn::test::row_name);

// When both the page and the challenge are wrong, the page's sentence wins.
TEST(runtime_assertion_order, origin_before_challenge) {
    agent_process agent("valid");
    // 10 bytes is below the minimum of 48, so both arguments are wrong and the error shows which
    // test came first.
    const auto origin_wrong = runtime_assertion("http://" + std::string(varn::build::k_qelo_host) + "/",
                                                std::string(10, 'a'), agent.endpoint());
    ASSERT_FALSE(origin_wrong.has_value());
    EXPECT_EQ(origin_wrong.error(), command_error::origin);
    // The same order with no address at all and a challenge above the maximum of 512.
    const auto address_wrong = runtime_assertion(std::nullopt, std::string(1000, 'a'), agent.endpoint());
    ASSERT_FALSE(address_wrong.has_value());
    EXPECT_EQ(address_wrong.error(), command_error::page_address);
    // One agent serves both calls, so an empty log covers both refusals.
    EXPECT_TRUE(agent.requests().empty());
}

// The agent's sentences reach the caller unchanged, and the record reaches the page as the
// eight members in declaration order whatever the agent's order and extras.
struct agent_answer_case {
    const char* name;
    const char* behaviour;
    // nullopt means that the answer is accepted and must give the JSON text expected below.
    std::optional<command_error> error;
};

// The three accepted shapes must lead to the same page text. Closing without an answer counts as
// unreadable, like an answer with a trailing word, whereas an agent that stays connected and
// silent ends in a read error.
const agent_answer_case k_agent_answer_cases[] = {
    {"reordered_with_extras", "extra_members", std::nullopt},
    {"reordered", "reordered", std::nullopt},
    {"array", "array", std::nullopt},
    {"unreadable", "trailing_word", command_error::unreadable},
    {"unexpected", "origin_slash", command_error::unexpected},
    {"no_answer", "close_silent", command_error::unreadable},
};

class agent_answer : public ::testing::TestWithParam<agent_answer_case> {};

TEST_P(agent_answer, reaches_the_page) {
    const auto& row = GetParam();
    agent_process agent(row.behaviour);
    const std::string origin = "https://" + std::string(varn::build::k_qelo_host);
    // Path, query and fragment are added here, while the expected record carries the bare origin.
    const auto result = runtime_assertion(origin + "/app?x#y", k_challenge, agent.endpoint());
    if (row.error) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), *row.error);
        // Without a record there is no JSON to compare.
        return;
    }
    ASSERT_TRUE(result.has_value()) << page_text(result.error());
    // Compared as exact text, so member order, spacing and escaping all count: the \xC3\xA9 stays
    // raw UTF-8 and the slash is not escaped. The timestamp is a plain number too large for 32
    // bits.
    EXPECT_EQ(to_page_json(*result),
              "{\"schema_version\":1,\"device_id\":4242,\"device_uuid\":\"3f0c2a9e-6b1d-4e57-9a3c-5d2e8f7b1a60\","
              "\"origin\":\"" +
                  origin + "\",\"challenge\":\"" + k_challenge +
                  "\",\"timestamp\":1765790000123,\"nonce\":\"nonce-\xC3\xA9/1\","
                  "\"signature\":\"c2lnbmF0dXJlLW92ZXItdGhlLWFzc2VydGlvbg==\"}");
}

INSTANTIATE_TEST_SUITE_P(runtime_assertion, agent_answer, ::testing::ValuesIn(k_agent_answer_cases),
                         varn::test::row_name);

TEST(runtime_assertion_agent, no_agent_listening) {
    varn::test::temp_folder folder;
    // Nothing listens at this path, and address and challenge are both valid, so the failure comes
    // from opening the connection.
    const auto result = runtime_assertion("https://" + std::string(varn::build::k_qelo_host) + "/", k_challenge,
                                          folder.path() + "/agent.sock");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), command_error::unavailable);
}

// A challenge of the right length that is not UTF-8 cannot be sent as JSON.
TEST(runtime_assertion_agent, challenge_not_utf8) {
    agent_process agent("valid");
    // 61 bytes pass the length test, but \xC3 opens a two-byte sequence that never ends. The error
    // is therefore prepare, not challenge_length as for a lone surrogate.
    const auto result = runtime_assertion("https://" + std::string(varn::build::k_qelo_host) + "/",
                                          std::string(60, 'a') + "\xC3", agent.endpoint());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), command_error::prepare);
}

// The handler as the shell calls it, with the default bounds: an agent that never answers does
// not hold the window for ever.
TEST(runtime_assertion_agent, silent_agent_ends_at_the_default_deadline) {
    agent_process agent("silent");
    const std::size_t descriptors = open_descriptor_count();
    // No limits are passed, so this row lasts as long as the default deadline.
    const auto result =
        runtime_assertion("https://" + std::string(varn::build::k_qelo_dev_host) + "/", k_challenge, agent.endpoint());
    ASSERT_FALSE(result.has_value());
    // The request has gone out by then, so running out of time while waiting for the answer is
    // reported as a read error.
    EXPECT_EQ(result.error(), command_error::read);
    // The connection must be released on the timeout path as well.
    EXPECT_EQ(open_descriptor_count(), descriptors);
}

}  // namespace
