// The request line, the answer's reading rules and what the page receives, without any I/O.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent_protocol.hpp"
#include "row_name.hpp"
#include "runtime_assertion.hpp"

namespace {

using namespace varn::agent_runtime;

// The same text is written out in the expected request lines below and in k_record, k_members and
// k_array, so a change here has to be made in those places too.
constexpr const char* k_origin = "https://qelo.varn.example";

// --- The request line -----------------------------------------------------------------------

struct request_case {
    // GoogleTest accepts only letters, digits and underscores in the name of a parameterized test
    // and wants it unique within the suite, so a new row needs a name of that form.
    const char* name;
    std::string challenge;
    std::string line;  // the exact bytes expected
};

// The members stand in alphabetical order with no spaces, and the line feed belongs to the
// expected bytes. In control_characters the first 8 bytes are given with their length and the NUL
// is appended as a string of its own, because a string built from a bare literal would end at the
// NUL. The challenge is then 10 bytes long, z included.
const request_case k_request_cases[] = {
    {"plain", "abc",
     R"({"challenge":"abc","origin":"https://qelo.varn.example","schema_version":1})"
     "\n"},
    {"quotes_and_backslashes", R"(say "hi" \ back\slash \n)",
     R"({"challenge":"say \"hi\" \\ back\\slash \\n","origin":"https://qelo.varn.example","schema_version":1})"
     "\n"},
    {"control_characters", std::string("a\x01\x1f\b\f\n\r\t", 8) + std::string(1, '\0') + "z",
     R"({"challenge":"a\u0001\u001f\b\f\n\r\t\u0000z","origin":"https://qelo.varn.example","schema_version":1})"
     "\n"},
    // Slash, DEL and every non-ASCII character pass through unescaped, as UTF-8.
    {"non_ascii_slash_and_del", "d\xC3\xA9j\xC3\xA0/\xE6\x97\xA5\xE6\x9C\xAC\xF0\x9F\x98\x80\x7F",
     "{\"challenge\":\"d\xC3\xA9j\xC3\xA0/\xE6\x97\xA5\xE6\x9C\xAC\xF0\x9F\x98\x80\x7F\","
     "\"origin\":\"https://qelo.varn.example\",\"schema_version\":1}\n"},
    {"everything_at_once", "\"\\\x02\n\xC3\xB1\xE2\x82\xAC\\u0041",
     "{\"challenge\":\"\\\"\\\\\\u0002\\n\xC3\xB1\xE2\x82\xAC\\\\u0041\","
     "\"origin\":\"https://qelo.varn.example\",\"schema_version\":1}\n"},
    // The bytes 0xC2 0x85 are U+0085 (NEL): not a JSON control character, not a line feed.
    {"next_line_character", "a\xC2\x85z",
     "{\"challenge\":\"a\xC2\x85z\",\"origin\":\"https://qelo.varn.example\",\"schema_version\":1}\n"},
};

class request_line : public ::testing::TestWithParam<request_case> {};

// Compares whole lines, so a change of member order, spacing or escape style fails here even when
// the JSON still means the same.
TEST_P(request_line, exact_bytes) {
    const auto& row = GetParam();
    const auto line = make_request_line(k_origin, row.challenge);
    // A fatal check, since the lines after it dereference the result.
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, row.line);
    // Exactly one raw line feed, at the end.
    EXPECT_EQ(std::count(line->begin(), line->end(), '\n'), 1);
    EXPECT_EQ(line->back(), '\n');
}

INSTANTIATE_TEST_SUITE_P(agent_protocol, request_line, ::testing::ValuesIn(k_request_cases), varn::test::row_name);

// Every ASCII byte: control characters, quotation mark and backslash are escaped, every other
// byte stands as itself, and a JSON reader gets the challenge back.
TEST(request_line_bytes, each_ascii_byte) {
    // Stops before 0x80 because a single byte from there up is not valid UTF-8 and would be
    // refused, which request_line_refused covers.
    for (int b = 0; b < 0x80; ++b) {
        // The byte is added as a char, not through a C string, so the challenge is 3 bytes long
        // even when b is 0. The angle brackets mark where it begins and ends.
        const std::string challenge = std::string("<") + static_cast<char>(b) + ">";
        const auto line = make_request_line(k_origin, challenge);
        ASSERT_TRUE(line.has_value()) << b;
        // DEL (0x7F) is not in the set: it is above the control range that JSON requires to be
        // escaped.
        const bool escaped = b < 0x20 || b == '"' || b == '\\';
        const std::string head = R"({"challenge":")";
        // The head is 14 characters long, so the 3 characters after it are the challenge itself
        // when nothing was escaped. For 'A' they are <A>, which equals the challenge; for a line
        // feed they are <, a backslash and n, which does not.
        EXPECT_EQ(line->substr(head.size(), 3) == challenge, !escaped) << b;
        EXPECT_EQ(std::count(line->begin(), line->end(), '\n'), 1) << b;
        // Cuts off the closing line feed and parses the rest. A line that is not valid JSON makes
        // parse throw, which fails the test.
        const auto back = nlohmann::json::parse(line->substr(0, line->size() - 1));
        EXPECT_EQ(back.at("challenge").get<std::string>(), challenge) << b;
        EXPECT_EQ(back.at("origin").get<std::string>(), k_origin);
        EXPECT_EQ(back.at("schema_version").get<int>(), 1);
    }
}

// JSON text is UTF-8: a challenge that is not cannot be written out, and is refused rather than
// altered (a replaced character would make the agent sign something the server never sent).
struct invalid_text_case {
    const char* name;
    std::string challenge;
};

// The last two rows are well-formed bit patterns for code points that UTF-8 excludes: ED A0 80
// would be U+D800, a surrogate, and F4 90 80 80 would be U+110000, one past the last code point
// U+10FFFF. C0 AF is a two-byte spelling of the slash, which has to be one byte.
const invalid_text_case k_invalid_text_cases[] = {
    {"lone_continuation_byte", "abc\x80"}, {"byte_ff", "\xFF"},
    {"truncated_sequence", "abc\xC3"},     {"overlong_slash", "\xC0\xAF"},
    {"encoded_surrogate", "\xED\xA0\x80"}, {"beyond_unicode", "\xF4\x90\x80\x80"},
};

class request_line_refused : public ::testing::TestWithParam<invalid_text_case> {};

// The refusal is reported as prepare, the same error whichever way the text is malformed.
TEST_P(request_line_refused, not_utf8) {
    const auto line = make_request_line(k_origin, GetParam().challenge);
    ASSERT_FALSE(line.has_value());
    EXPECT_EQ(line.error(), command_error::prepare);
}

INSTANTIATE_TEST_SUITE_P(agent_protocol, request_line_refused, ::testing::ValuesIn(k_invalid_text_cases),
                         varn::test::row_name);

// --- Reading the answer ---------------------------------------------------------------------

const RuntimeAssertion k_record{1,
                                4242,
                                "3f0c2a9e-6b1d-4e57-9a3c-5d2e8f7b1a60",
                                "https://qelo.varn.example",
                                "challenge-0123456789",
                                1765790000123,
                                "nonce-\xC3\xA9/1",
                                "c2ln"};

// Kept without braces so that cases can put members before or after these, or cut off the last
// one. The values must match k_record, and the order must be the one to_page_json writes.
const std::string k_members =
    R"("schema_version":1,"device_id":4242,"device_uuid":"3f0c2a9e-6b1d-4e57-9a3c-5d2e8f7b1a60",)"
    R"("origin":"https://qelo.varn.example","challenge":"challenge-0123456789","timestamp":1765790000123,)"
    "\"nonce\":\"nonce-\xC3\xA9/1\",\"signature\":\"c2ln\"";
// Serves both as an answer to read and as the exact text the page_json tests expect. It is built
// at start-up from k_members, so it has to stay below it in the file.
const std::string k_object = "{" + k_members + "}";
// The same eight values by position, without names, in the order of k_members.
const std::string k_array =
    R"([1,4242,"3f0c2a9e-6b1d-4e57-9a3c-5d2e8f7b1a60","https://qelo.varn.example","challenge-0123456789",)"
    "1765790000123,\"nonce-\xC3\xA9/1\",\"c2ln\"]";

// Replaces the first occurrence only. A missing search text is reported as a failure, since the
// case would otherwise run on unaltered text and prove nothing.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// A readable answer must carry exactly the values of k_record, because answer_reading compares the
// result with it.
struct reader_case {
    std::string name;
    std::string answer;
    bool readable;
};

// Some rows differ in ways that are easy to miss. A known member given twice is refused even with
// the same value, also when one spelling uses an escape, while the unknown member x may appear
// twice. A complete object nested inside an extra member does not supply the missing members. In
// array_wrong_order, 4242 lands in the version's place, where 255 is the largest value accepted.
std::vector<reader_case> reader_cases() {
    // Edits one member of the valid object, so that the edit is the only reason for a refusal.
    const auto with = [](const std::string& from, const std::string& to) { return replaced(k_object, from, to); };
    return {
        {"object", k_object, true},
        {"array", k_array, true},
        {"white_space_around", " \t\r\n" + k_object + "\n\r\t ", true},
        {"array_with_line_feed", k_array + "\n", true},
        {"escaped_key", replaced(k_object, "\"nonce\"", R"("n\u006fnce")"), true},
        {"escaped_text", replaced(k_object, "\"https://qelo.varn.example\"", R"("https:\/\/qelo.varn.example")"), true},
        {"extra_members_of_every_kind",
         "{\"x\":{\"y\":[{\"schema_version\":2},[[]]]},\"n\":null,\"t\":true,\"f\":1.5e3,\"s\":\"\"," + k_members +
             ",\"z\":[],\"x\":0}",
         true},
        {"empty", "", false},
        {"white_space_only", " \n", false},
        {"byte_order_mark", "\xEF\xBB\xBF" + k_object, false},
        {"form_feed_after", k_object + "\f", false},
        {"vertical_tab_before", "\v" + k_object, false},
        {"nul_after", k_object + std::string(1, '\0'), false},
        {"nul_then_text_after", k_object + std::string(1, '\0') + "ok", false},
        {"nul_before", std::string(1, '\0') + k_object, false},
        {"trailing_word", k_object + "ok", false},
        {"second_value", k_object + " " + k_object, false},
        {"truncated", k_object.substr(0, k_object.size() - 1), false},
        {"comment_after", k_object + "//", false},
        {"top_level_string", R"("fine")", false},
        {"top_level_number", "1", false},
        {"top_level_null", "null", false},
        {"empty_object", "{}", false},
        {"empty_array", "[]", false},
        {"missing_signature", "{" + k_members.substr(0, k_members.rfind(',')) + "}", false},
        {"repeated_member", "{" + k_members + ",\"device_id\":4242}", false},
        {"repeated_through_escape", "{" + k_members + ",\"device\\u005fid\":4242}", false},
        {"version_256", with("\"schema_version\":1", "\"schema_version\":256"), false},
        {"version_negative", with("\"schema_version\":1", "\"schema_version\":-1"), false},
        {"version_float", with("\"schema_version\":1", "\"schema_version\":1.0"), false},
        {"version_exponent", with("\"schema_version\":1", "\"schema_version\":1e0"), false},
        {"version_leading_zero", with("\"schema_version\":1", "\"schema_version\":01"), false},
        {"version_plus", with("\"schema_version\":1", "\"schema_version\":+1"), false},
        {"version_true", with("\"schema_version\":1", "\"schema_version\":true"), false},
        {"device_id_string", with("\"device_id\":4242", "\"device_id\":\"4242\""), false},
        {"device_id_negative", with("\"device_id\":4242", "\"device_id\":-1"), false},
        {"device_id_beyond_64_bits", with("\"device_id\":4242", "\"device_id\":18446744073709551616"), false},
        {"device_id_null", with("\"device_id\":4242", "\"device_id\":null"), false},
        {"timestamp_fraction", with("\"timestamp\":1765790000123", "\"timestamp\":1.5"), false},
        {"timestamp_beyond_int64", with("\"timestamp\":1765790000123", "\"timestamp\":9223372036854775808"), false},
        {"timestamp_below_int64", with("\"timestamp\":1765790000123", "\"timestamp\":-9223372036854775809"), false},
        {"text_null", with("\"c2ln\"", "null"), false},
        {"text_number", with("\"c2ln\"", "5"), false},
        {"text_array", with("\"c2ln\"", "[\"c2ln\"]"), false},
        {"text_object", with("\"c2ln\"", "{}"), false},
        {"text_lone_high_surrogate", with("\"c2ln\"", R"("\ud800")"), false},
        {"text_lone_low_surrogate", with("\"c2ln\"", R"("\udc00x")"), false},
        {"text_invalid_utf8", with("\"c2ln\"", "\"\xC3\""), false},
        {"text_encoded_surrogate", with("\"c2ln\"", "\"\xED\xB0\x80\""), false},
        {"text_raw_control", with("\"c2ln\"", "\"c2\nln\""), false},
        {"array_seven", k_array.substr(0, k_array.rfind(',')) + "]", false},
        {"array_nine", k_array.substr(0, k_array.size() - 1) + ",0]", false},
        {"array_nested_value", replaced(k_array, "\"c2ln\"", "[\"c2ln\"]"), false},
        {"array_of_the_object", "[" + k_object + "]", false},
        {"array_wrong_order", replaced(k_array, "[1,4242,", "[4242,1,"), false},
        {"object_in_array_slot_of_extra", "{\"x\":[" + k_object + "]}", false},
    };
}

class answer_reading : public ::testing::TestWithParam<reader_case> {};

// Both outcomes are checked in full: the whole record when the answer is readable, and the one
// error unreadable for every kind of refusal.
TEST_P(answer_reading, reads_or_refuses) {
    const auto& row = GetParam();
    const auto record = read_answer(row.answer);
    if (row.readable) {
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(*record, k_record);
    } else {
        ASSERT_FALSE(record.has_value());
        EXPECT_EQ(record.error(), command_error::unreadable);
    }
}

INSTANTIATE_TEST_SUITE_P(agent_protocol, answer_reading, ::testing::ValuesIn(reader_cases()), varn::test::row_name);

// Reads the outermost values that still fit each integer. The values one step outside, such as
// version 256 or device_id 18446744073709551616, are among the refused rows of reader_cases.
TEST(answer_reading_ranges, integer_bounds) {
    const auto read = [](const std::string& from, const std::string& to) {
        return read_answer(replaced(k_object, from, to));
    };
    auto r = read("\"schema_version\":1", "\"schema_version\":255");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->schema_version, 255);
    // Reading only asks whether the number fits. That version 0 is not acceptable is decided
    // later, by check_answer.
    r = read("\"schema_version\":1", "\"schema_version\":0");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->schema_version, 0);
    // Minus zero is zero, not a negative number.
    r = read("\"device_id\":4242", "\"device_id\":-0");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->device_id, 0u);
    r = read("\"device_id\":4242", "\"device_id\":18446744073709551615");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->device_id, 18446744073709551615u);
    r = read("\"timestamp\":1765790000123", "\"timestamp\":-9223372036854775808");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->timestamp, std::numeric_limits<std::int64_t>::min());
    r = read("\"timestamp\":1765790000123", "\"timestamp\":9223372036854775807");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->timestamp, std::numeric_limits<std::int64_t>::max());
}

TEST(answer_reading_text, escapes_decode_and_nul_is_text) {
    const auto r = read_answer(replaced(k_object, "\"c2ln\"", R"("a\u0000\ud83d\ude00\"\\\/")"));
    ASSERT_TRUE(r.has_value());
    // The 9 bytes are a, NUL, four bytes for the surrogate pair, the quotation mark, the backslash
    // and the slash. The pair d83d de00 is one character, U+1F600, in UTF-8 F0 9F 98 80. The
    // length is given because the string would otherwise end at the NUL.
    EXPECT_EQ(r->signature, std::string("a\0\xF0\x9F\x98\x80\"\\/", 9));
}

// Deep nesting inside a dropped member is skipped, not recursed into.
TEST(answer_reading_depth, deeply_nested_extra_member) {
    // The nesting is 100000 levels deep and comes before the required members, so the reader has
    // to get past all of it to find them.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const auto r = read_answer("{\"x\":" + deep + "," + k_members + "}");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, k_record);
}

// --- Checking the answer against the request ------------------------------------------------

struct check_case {
    const char* name;
    std::uint8_t schema_version;
    std::string origin;
    std::string challenge;
    bool expected;
};

// The comparison is byte for byte: a trailing slash, upper case or the default port makes a
// different origin. The challenge has 20 characters, so length 21 keeps the NUL after it; a
// comparison that stopped at the NUL would wrongly accept that row.
const check_case k_check_cases[] = {
    {"echo", 1, "https://qelo.varn.example", "challenge-0123456789", true},
    {"version_0", 0, "https://qelo.varn.example", "challenge-0123456789", false},
    {"version_2", 2, "https://qelo.varn.example", "challenge-0123456789", false},
    {"origin_trailing_slash", 1, "https://qelo.varn.example/", "challenge-0123456789", false},
    {"origin_upper_case", 1, "https://QELO.varn.example", "challenge-0123456789", false},
    {"origin_other_host", 1, "https://qelo-dev.varn.example", "challenge-0123456789", false},
    {"origin_with_port", 1, "https://qelo.varn.example:443", "challenge-0123456789", false},
    {"challenge_prefix", 1, "https://qelo.varn.example", "challenge-012345678", false},
    {"challenge_longer", 1, "https://qelo.varn.example", "challenge-0123456789 ", false},
    {"challenge_with_nul", 1, "https://qelo.varn.example", std::string("challenge-0123456789\0", 21), false},
    {"empty_echoes", 1, "", "", false},
};

class answer_check : public ::testing::TestWithParam<check_case> {};

TEST_P(answer_check, version_origin_and_challenge) {
    const auto& row = GetParam();
    // Starts from the valid record and overwrites only the three fields under test.
    RuntimeAssertion record = k_record;
    record.schema_version = row.schema_version;
    record.origin = row.origin;
    record.challenge = row.challenge;
    // The expected origin and challenge come from k_record, not from the row, so empty_echoes
    // fails although its two fields are plain empty text.
    const auto checked = check_answer(record, k_record.origin, k_record.challenge);
    // Fatal, because the branches below read the value or the error according to the row.
    ASSERT_EQ(checked.has_value(), row.expected);
    if (row.expected) {
        EXPECT_EQ(*checked, record);
    } else {
        EXPECT_EQ(checked.error(), command_error::unexpected);
    }
}

INSTANTIATE_TEST_SUITE_P(agent_protocol, answer_check, ::testing::ValuesIn(k_check_cases), varn::test::row_name);

// --- What the page receives -----------------------------------------------------------------

TEST(page_json, record_in_declaration_order_compact) { EXPECT_EQ(to_page_json(k_record), k_object); }

TEST(page_json, reordered_answer_with_extras_comes_out_in_declaration_order) {
    const std::string answer =
        "{\"signature\":\"c2ln\",\"error\":\"none\",\"nonce\":\"nonce-\\u00e9\\/1\",\"timestamp\":1765790000123,"
        "\"challenge\":\"challenge-0123456789\",\"origin\":\"https:\\/\\/qelo.varn.example\","
        "\"device_uuid\":\"3f0c2a9e-6b1d-4e57-9a3c-5d2e8f7b1a60\",\"meta\":{\"a\":1},\"device_id\":4242,"
        "\"schema_version\":1}";
    const auto record = read_answer(answer);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(to_page_json(*record), k_object);
}

TEST(page_json, extremes_and_escapes) {
    RuntimeAssertion r = k_record;
    r.schema_version = 255;
    r.device_id = 18446744073709551615u;
    r.timestamp = std::numeric_limits<std::int64_t>::min();
    // Four characters: quotation mark, backslash, line feed and NUL. The length keeps the NUL.
    r.signature = std::string("\"\\\n\0", 4);
    const std::string json = to_page_json(r);
    EXPECT_NE(json.find("\"schema_version\":255,\"device_id\":18446744073709551615,"), std::string::npos);
    EXPECT_NE(json.find("\"timestamp\":-9223372036854775808,"), std::string::npos);
    // The closing brace in the search text also pins signature as the last member.
    EXPECT_NE(json.find(R"("signature":"\"\\\n\u0000"})"), std::string::npos);
    // What the page receives is itself a readable answer, so reading it back must lose nothing,
    // even at the limits.
    const auto back = read_answer(json);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, r);
}

struct sentence_case {
    const char* name;
    command_error error;
    const char* text;
};

// Accented letters are written as UTF-8 bytes. A hex escape runs on through any following hex
// digit, so a sentence with a to f or a digit right after such a byte needs the literal split
// there.
const sentence_case k_sentences[] = {
    {"page_address", command_error::page_address, "No se pudo validar el origen de QELO"},
    {"origin", command_error::origin, "El origen de QELO no est\xC3\xA1 autorizado"},
    {"challenge_length", command_error::challenge_length,
     "QELO recibi\xC3\xB3 un desaf\xC3\xADo local no v\xC3\xA1lido"},
    {"unavailable", command_error::unavailable, "El agente de dispositivo no est\xC3\xA1 disponible"},
    {"prepare", command_error::prepare, "No se pudo preparar la comprobaci\xC3\xB3n local"},
    {"write", command_error::write, "No se pudo consultar el agente de dispositivo"},
    {"read", command_error::read, "El agente de dispositivo no respondi\xC3\xB3"},
    {"unreadable", command_error::unreadable, "El agente no pudo confirmar este equipo"},
    {"unexpected", command_error::unexpected, "El agente devolvi\xC3\xB3 una afirmaci\xC3\xB3n local inesperada"},
};

class page_sentence : public ::testing::TestWithParam<sentence_case> {};

TEST_P(page_sentence, exact_text_and_json_string) {
    const auto& row = GetParam();
    EXPECT_EQ(page_text(row.error), row.text);
    // Adding quotation marks is enough to form the expected JSON because these sentences hold no
    // quotation mark, backslash or control character. A sentence with one would need it escaped
    // here.
    EXPECT_EQ(to_page_json(row.error), std::string("\"") + row.text + "\"");
}

INSTANTIATE_TEST_SUITE_P(agent_protocol, page_sentence, ::testing::ValuesIn(k_sentences), varn::test::row_name);

}  // namespace
