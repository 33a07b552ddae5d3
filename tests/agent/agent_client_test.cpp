// The device agent client against the scripted test agent over the platform's real transport: a
// Unix domain socket, or a named pipe on Windows.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent_process.hpp"
#include "agent_protocol.hpp"
#include "agent_transport.hpp"
#include "row_name.hpp"
#include "runtime_assertion.hpp"

namespace {

using namespace varn::agent_runtime;
using namespace std::chrono_literals;
using varn::test::agent_process;
using varn::test::free_endpoint;
using varn::test::open_descriptor_count;

const std::string k_origin = "https://qelo-dev.varn.example";
// Quotation marks, a backslash and non-ASCII text, so that the agent's echo goes through escapes.
const std::string k_challenge = "c-\"quoted\"-\\-\xC3\xA9\xE2\x82\xAC-0123456789abcdef0123456789abcdef0123456789";

RuntimeAssertion expected_record() {
    return RuntimeAssertion{1,
                            4242,
                            "3f0c2a9e-6b1d-4e57-9a3c-5d2e8f7b1a60",
                            k_origin,
                            k_challenge,
                            1765790000123,
                            "nonce-\xC3\xA9/1",
                            "c2lnbmF0dXJlLW92ZXItdGhlLWFzc2VydGlvbg=="};
}

constexpr std::size_t k_max_answer = agent_limits{}.max_answer_bytes;

struct exchange_case {
    std::string name;
    std::string behaviour;
    std::optional<command_error> error;  // nullopt: the record comes back
    std::chrono::milliseconds deadline = 10s;
    bool agent_reads_request = true;  // whether the agent's log of the request can be checked
    std::uint64_t device_id = 4242;
    std::int64_t timestamp = 1765790000123;
};

std::vector<exchange_case> exchange_cases() {
    using e = command_error;
    return {
        {.name = "valid", .behaviour = "valid", .error = std::nullopt},
        {.name = "valid_with_trailing_line_feed", .behaviour = "valid_lf", .error = std::nullopt},
        {.name = "white_space_around", .behaviour = "surrounded_ws", .error = std::nullopt},
        {.name = "members_reordered", .behaviour = "reordered", .error = std::nullopt},
        {.name = "extra_members_dropped", .behaviour = "extra_members", .error = std::nullopt},
        {.name = "escaped_slashes_and_unicode", .behaviour = "escaped_text", .error = std::nullopt},
        {.name = "array_form", .behaviour = "array", .error = std::nullopt},
        {.name = "array_form_with_line_feed", .behaviour = "array_lf", .error = std::nullopt},
        {.name = "answer_in_small_pieces", .behaviour = "chunked", .error = std::nullopt},
        {.name = "device_id_largest",
         .behaviour = "device_id_max",
         .error = std::nullopt,
         .device_id = 18446744073709551615u},
        {.name = "timestamp_smallest",
         .behaviour = "timestamp_min",
         .error = std::nullopt,
         .timestamp = std::numeric_limits<std::int64_t>::min()},
        {.name = "answer_exactly_at_size_bound",
         .behaviour = "pad:" + std::to_string(k_max_answer),
         .error = std::nullopt},

        {.name = "trailing_text", .behaviour = "trailing_word", .error = e::unreadable},
        {.name = "second_object", .behaviour = "second_object", .error = e::unreadable},
        {.name = "close_without_writing", .behaviour = "close_silent", .error = e::unreadable},
        {.name = "byte_order_mark", .behaviour = "bom", .error = e::unreadable},
        {.name = "agent_refuses", .behaviour = "refusal", .error = e::unreadable},
        {.name = "empty_object", .behaviour = "empty_object", .error = e::unreadable},
        {.name = "top_level_string", .behaviour = "top_string", .error = e::unreadable},
        {.name = "truncated_answer", .behaviour = "truncated", .error = e::unreadable},
        {.name = "schema_version_256", .behaviour = "version_256", .error = e::unreadable},
        {.name = "schema_version_negative", .behaviour = "version_negative", .error = e::unreadable},
        {.name = "schema_version_fraction", .behaviour = "version_fraction", .error = e::unreadable},
        {.name = "schema_version_string", .behaviour = "version_string", .error = e::unreadable},
        {.name = "device_id_string", .behaviour = "device_id_string", .error = e::unreadable},
        {.name = "device_id_negative", .behaviour = "device_id_negative", .error = e::unreadable},
        {.name = "device_id_beyond_64_bits", .behaviour = "device_id_overflow", .error = e::unreadable},
        {.name = "timestamp_fraction", .behaviour = "timestamp_fraction", .error = e::unreadable},
        {.name = "timestamp_exponent", .behaviour = "timestamp_exponent", .error = e::unreadable},
        {.name = "timestamp_beyond_int64", .behaviour = "timestamp_overflow", .error = e::unreadable},
        {.name = "repeated_member", .behaviour = "repeated_member", .error = e::unreadable},
        {.name = "repeated_member_same_value", .behaviour = "repeated_same_value", .error = e::unreadable},
        {.name = "missing_member", .behaviour = "missing_member", .error = e::unreadable},
        {.name = "text_null", .behaviour = "null_text", .error = e::unreadable},
        {.name = "text_number", .behaviour = "number_text", .error = e::unreadable},
        {.name = "text_object", .behaviour = "object_text", .error = e::unreadable},
        {.name = "text_lone_surrogate", .behaviour = "lone_surrogate", .error = e::unreadable},
        {.name = "text_invalid_utf8", .behaviour = "invalid_utf8", .error = e::unreadable},
        {.name = "text_utf8_encoded_surrogate", .behaviour = "utf8_surrogate", .error = e::unreadable},
        {.name = "array_of_seven", .behaviour = "array_7", .error = e::unreadable},
        {.name = "array_of_nine", .behaviour = "array_9", .error = e::unreadable},
        {.name = "array_out_of_order", .behaviour = "array_swapped", .error = e::unreadable},
        {.name = "array_holding_the_object", .behaviour = "array_of_object", .error = e::unreadable},

        {.name = "schema_version_0", .behaviour = "version_0", .error = e::unexpected},
        {.name = "schema_version_2", .behaviour = "version_2", .error = e::unexpected},
        {.name = "schema_version_255", .behaviour = "version_255", .error = e::unexpected},
        {.name = "origin_trailing_slash", .behaviour = "origin_slash", .error = e::unexpected},
        {.name = "origin_letter_case", .behaviour = "origin_case", .error = e::unexpected},
        {.name = "challenge_changed", .behaviour = "challenge_changed", .error = e::unexpected},
        {.name = "challenge_truncated", .behaviour = "challenge_truncated", .error = e::unexpected},

        // Bounds: an agent that never answers, one that waits for the end of a request that the
        // shell never ends, one that writes without end, one that writes one byte too many.
        {.name = "never_reads_never_answers",
         .behaviour = "no_read",
         .error = e::read,
         .deadline = 300ms,
         .agent_reads_request = false},
        {.name = "reads_first_line_and_waits",
         .behaviour = "silent",
         .error = e::read,
         .deadline = 300ms,
         .agent_reads_request = false},
        {.name = "answers_without_end", .behaviour = "endless", .error = e::read},
        {.name = "answer_one_byte_over_size_bound",
         .behaviour = "pad:" + std::to_string(k_max_answer + 1),
         .error = e::read},
    };
}

class agent_exchange : public ::testing::TestWithParam<exchange_case> {};

TEST_P(agent_exchange, over_the_real_transport) {
    const auto& row = GetParam();
    agent_process agent(row.behaviour);
    const auto expected_line = make_request_line(k_origin, k_challenge);
    ASSERT_TRUE(expected_line.has_value());

    const std::size_t descriptors = open_descriptor_count();
    const auto result =
        query_device_agent(k_origin, k_challenge, agent.endpoint(), agent_limits{.deadline = row.deadline});
    // Whatever the path, the connection is closed when the call returns.
    EXPECT_EQ(open_descriptor_count(), descriptors);

    if (row.error) {
        ASSERT_FALSE(result.has_value()) << to_page_json(*result);
        EXPECT_EQ(result.error(), *row.error) << page_text(result.error());
    } else {
        ASSERT_TRUE(result.has_value()) << page_text(result.error());
        RuntimeAssertion expected = expected_record();
        expected.device_id = row.device_id;
        expected.timestamp = row.timestamp;
        EXPECT_EQ(*result, expected);
    }
    if (row.agent_reads_request) {
        // The agent saw one connection carrying exactly the request line.
        EXPECT_EQ(agent.requests(), std::vector<std::string>{*expected_line});
    }
}

INSTANTIATE_TEST_SUITE_P(agent_client, agent_exchange, ::testing::ValuesIn(exchange_cases()), varn::test::row_name);

// The request line reaches the agent byte for byte, whatever the challenge holds.
TEST(agent_client, request_bytes_on_the_wire) {
    agent_process agent("valid");
    const std::string challenge =
        std::string("q\"b\\s/\x01\x1f\x7f\t\n\r\b\f\0", 15) + "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80";
    const auto result = query_device_agent(k_origin, challenge, agent.endpoint());
    ASSERT_TRUE(result.has_value()) << page_text(result.error());
    EXPECT_EQ(result->challenge, challenge);
    const std::string expected =
        "{\"challenge\":\"q\\\"b\\\\s/\\u0001\\u001f\x7f\\t\\n\\r\\b\\f\\u0000"
        "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80\",\"origin\":\"https://qelo-dev.varn.example\",\"schema_version\":1}\n";
    EXPECT_EQ(agent.requests(), std::vector<std::string>{expected});
}

// Nothing listens: the call ends at once with "unavailable". The deadline is an hour, so a call
// that waited or retried would hang the test instead of passing.
TEST(agent_client, no_agent_listening) {
    const free_endpoint absent;
#if defined(_WIN32)
    // A pipe nobody made, a name beyond the 256 characters a pipe name may have, a name with a
    // NUL inside, one that is not UTF-8, a relative file name, the pipe folder and a device that
    // both open but are no pipe, and no name at all.
    const std::string endpoints[] = {absent.path(),
                                     "\\\\.\\pipe\\",
                                     "NUL",
                                     "\\\\.\\pipe\\" + std::string(300, 'x'),
                                     absent.path() + std::string(1, '\0') + "x",
                                     absent.path() + "\xFF",
                                     "relative.pipe",
                                     std::string()};
#else
    const std::string folder = absent.path().substr(0, absent.path().rfind('/'));
    const std::string endpoints[] = {absent.path(), folder, "relative.sock", std::string(200, 'x'), std::string()};
#endif
    const std::size_t descriptors = open_descriptor_count();
    const agent_limits patient{.deadline = std::chrono::hours(1)};
    for (const std::string& endpoint : endpoints) {
        const auto result = query_device_agent(k_origin, k_challenge, endpoint, patient);
        ASSERT_FALSE(result.has_value()) << endpoint;
        EXPECT_EQ(result.error(), command_error::unavailable) << endpoint;
    }
    EXPECT_EQ(open_descriptor_count(), descriptors);
}

// An agent whose one place for a client is taken, a pipe whose instances are all busy or a
// socket whose queue of pending connections is full: "unavailable" at once, no waiting for a free
// place. The deadline is an hour, so a call that waited would hang the test.
TEST(agent_client, busy_agent_is_not_waited_for) {
    agent_process agent("busy");
    const std::size_t descriptors = open_descriptor_count();
    const auto started = std::chrono::steady_clock::now();
    const auto result =
        query_device_agent(k_origin, k_challenge, agent.endpoint(), agent_limits{.deadline = std::chrono::hours(1)});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), command_error::unavailable);
    EXPECT_EQ(open_descriptor_count(), descriptors);
    EXPECT_TRUE(agent.requests().empty());
}

// A challenge that is not UTF-8 cannot be written out as JSON. The connection was already open
// (the agent is reached first) and is closed without a byte of request.
TEST(agent_client, challenge_not_utf8_is_not_sent) {
    agent_process agent("valid");
    const std::string challenge = k_challenge + "\xFF";
    // The JSON writer refuses the challenge by throwing, inside the call. The first exception a
    // process throws makes handles the runtime keeps for the rest of its life (two under Wine), so
    // one is thrown before the count, which then compares the connection's handle alone.
    try {
        throw std::runtime_error("first exception");
    } catch (const std::runtime_error&) {}
    const std::size_t descriptors = open_descriptor_count();
    const auto result = query_device_agent(k_origin, challenge, agent.endpoint());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), command_error::prepare);
    EXPECT_EQ(open_descriptor_count(), descriptors);
    // A valid call after it; the agent serves connections in order, so its log is complete.
    ASSERT_TRUE(agent.takes_next_client());
    ASSERT_TRUE(query_device_agent(k_origin, k_challenge, agent.endpoint()).has_value());
    EXPECT_EQ(agent.requests(), (std::vector<std::string>{"", *make_request_line(k_origin, k_challenge)}));
}

}  // namespace
