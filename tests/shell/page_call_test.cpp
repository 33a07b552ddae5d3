// A page call as it arrives from the page's bridge: the name read from its JSON string, the
// arguments parsed with any lone surrogate kept.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "page_call.hpp"
#include "page_call_limits.hpp"
#include "row_name.hpp"

namespace varn::shell {
namespace {

struct name_case {
    const char* name;
    std::string json;
    std::optional<std::string> expected;
};

const name_case k_name_cases[] = {
    {"plain", R"("runtime_assertion")", "runtime_assertion"},
    {"nul_kept", R"("runtime_assertion\u0000x")", std::string("runtime_assertion\0x", 19)},
    {"trailing_nul_kept", R"("runtime_assertion\u0000")", std::string("runtime_assertion\0", 18)},
    {"pair_decoded", R"("a\ud83d\ude00")", "a\xF0\x9F\x98\x80"},
    {"raw_utf8", "\"\xC3\xA9\"", "\xC3\xA9"},
    {"empty", R"("")", ""},
    {"at_the_limit", "\"" + std::string(k_max_command_name_json - 2, 'a') + "\"",
     std::string(k_max_command_name_json - 2, 'a')},
    {"over_the_limit", "\"" + std::string(k_max_command_name_json - 1, 'a') + "\"", std::nullopt},
    {"lone_high_surrogate", R"("runtime_assertion\ud800")", std::nullopt},
    {"lone_low_surrogate", R"("\udc00")", std::nullopt},
    {"not_utf8", "\"a\xFF\"", std::nullopt},
    {"not_a_string", "12", std::nullopt},
    {"bare_text", "runtime_assertion", std::nullopt},
    {"two_values", R"("a" "b")", std::nullopt},
};

class command_name : public ::testing::TestWithParam<name_case> {};

TEST_P(command_name, is_read_exactly_or_not_at_all) {
    EXPECT_EQ(read_command_name(GetParam().json), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(table, command_name, ::testing::ValuesIn(k_name_cases), varn::test::row_name);

struct arguments_case {
    const char* name;
    const char* json;
    std::optional<std::string> challenge;  // nullopt: the text is not JSON
};

// A lone surrogate is kept as generalized UTF-8: U+D800 is ED A0 80, U+DFFF is ED BF BF.
const arguments_case k_arguments_cases[] = {
    {"plain", R"({"challenge":"abc"})", "abc"},
    {"escapes", R"({"challenge":"a\"\\\/\b\f\n\r\t\u0000\u00e9z"})", std::string("a\"\\/\b\f\n\r\t\0\xC3\xA9z", 13)},
    // The same escapes beside a lone surrogate, decoded by the shell rather than the parser.
    {"escapes_beside_lone", R"({"challenge":"\ud800a\"\\\/\b\f\n\r\t\u0000\u00e9z"})",
     std::string("\xED\xA0\x80"
                 "a\"\\/\b\f\n\r\t\0\xC3\xA9z",
                 16)},
    {"pair", R"({"challenge":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
    {"lone_high_first", R"({"challenge":"\ud800abc"})",
     "\xED\xA0\x80"
     "abc"},
    {"lone_low_last", R"({"challenge":"abc\udfff"})", "abc\xED\xBF\xBF"},
    {"reversed_pair", R"({"challenge":"\udc00\ud800"})", "\xED\xB0\x80\xED\xA0\x80"},
    {"high_then_escape", R"({"challenge":"\ud800\n"})", "\xED\xA0\x80\n"},
    {"upper_case_hex", R"({"challenge":"\uD800"})", "\xED\xA0\x80"},
    {"escaped_backslash_is_no_escape", R"({"challenge":"\\ud800"})", "\\ud800"},
    {"lone_elsewhere", R"({"note":"\ud800","challenge":"abc","more":["\udc00",{"k":"\ud800"}]})", "abc"},
    {"lone_in_a_key", R"({"\ud800":1,"challenge":"abc"})", "abc"},
    {"lone_in_both", R"({"\ud800":"\udc00","challenge":"x\ud800"})", "x\xED\xA0\x80"},
    {"not_json", R"({"challenge":"\ud800)", std::nullopt},
    {"not_json_plain", R"({"challenge":)", std::nullopt},
};

class page_arguments : public ::testing::TestWithParam<arguments_case> {};

TEST_P(page_arguments, keep_lone_surrogates) {
    const auto& row = GetParam();
    const auto args = parse_page_arguments(row.json);
    if (!row.challenge) {
        EXPECT_TRUE(args.is_discarded());
        return;
    }
    ASSERT_TRUE(args.is_object()) << args.dump();
    ASSERT_TRUE(args.contains("challenge"));
    EXPECT_EQ(args["challenge"].get<std::string>(), *row.challenge);
}

INSTANTIATE_TEST_SUITE_P(table, page_arguments, ::testing::ValuesIn(k_arguments_cases), varn::test::row_name);

// Strings other than the challenge keep their own values, a key with a lone surrogate its U+FFFD.
TEST(page_arguments, other_strings_in_order) {
    const auto args = parse_page_arguments(R"({"a":"\ud800","b":["x","\udc00y"],"\udbff":"z"})");
    ASSERT_TRUE(args.is_object());
    EXPECT_EQ(args["a"].get<std::string>(), "\xED\xA0\x80");
    EXPECT_EQ(args["b"][0].get<std::string>(), "x");
    EXPECT_EQ(args["b"][1].get<std::string>(), "\xED\xB0\x80y");
    EXPECT_EQ(args["\xEF\xBF\xBD"].get<std::string>(), "z");
}

TEST(page_arguments, limit_in_bytes) {
    EXPECT_TRUE(within_args_limit(std::string(k_max_args_json_bytes, 'a')));
    EXPECT_FALSE(within_args_limit(std::string(k_max_args_json_bytes + 1, 'a')));
}

// The bounds derived from the limits: what the longest call within them makes of its texts.
TEST(page_call_limits, bounds_of_a_call_within_the_limits) {
    // Three bytes of UTF-8 per code unit (U+FFFF), six JSON characters per escaped one.
    EXPECT_EQ(utf8_bound(1), std::string("\xEF\xBF\xBF").size());
    EXPECT_EQ(json_string_bound(1), std::string(R"("\u0001")").size());
    EXPECT_EQ(k_max_command_name_json, json_string_bound(k_max_command_name));
    EXPECT_EQ(k_max_args_json_bytes, utf8_bound(k_max_args_json));
    const page_bridge_limits limits{2, 3, 1};
    EXPECT_TRUE(within_call_bounds(limits, json_string_bound(2), utf8_bound(3)));
    EXPECT_FALSE(within_call_bounds(limits, json_string_bound(2) + 1, utf8_bound(3)));
    EXPECT_FALSE(within_call_bounds(limits, json_string_bound(2), utf8_bound(3) + 1));
}

TEST(page_call_limits, the_bridges_limits_object) {
    EXPECT_EQ(page_bridge_limits_json(), R"({"name":256,"args":65536,"inFlight":32})");
    EXPECT_EQ(page_bridge_limits_json({1, 2, 3}), R"({"name":1,"args":2,"inFlight":3})");
    const auto limits = nlohmann::json::parse(page_bridge_limits_json());
    EXPECT_EQ(limits["name"], k_max_command_name);
    EXPECT_EQ(limits["args"], k_max_args_json);
    EXPECT_EQ(limits["inFlight"], k_max_calls_in_flight);
}

}  // namespace
}  // namespace varn::shell
