// The URL Standard's own conformance data (web-platform-tests, urltestdata.json and
// IdnaTestV2.json) drives these tests: every entry is parsed, with its base where it has one,
// and every component the entry gives is compared with the API getters.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "icu_idna.hpp"
#include "url.hpp"

namespace {

using nlohmann::json;
using varn::url::parse;
using varn::url::url_record;

bool is_surrogate_escape(std::string_view text, std::size_t at, unsigned lo, unsigned hi) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') {
        return false;
    }
    unsigned value = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        const char c = text[i];
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return false;
        }
        value = value * 16 + digit;
    }
    return value >= lo && value <= hi;
}

// The data holds JavaScript strings, some with unpaired surrogates. A browser hands the URL parser
// a scalar-value string, in which an unpaired surrogate is U+FFFD; the JSON reader refuses them,
// so they are replaced in the text before it is read. (An escaped backslash before "u" never
// occurs in these files.)
std::string replace_lone_surrogates(std::string text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (is_surrogate_escape(text, i, 0xD800, 0xDBFF) && is_surrogate_escape(text, i + 6, 0xDC00, 0xDFFF)) {
            out.append(text, i, 12);
            i += 12;
        } else if (is_surrogate_escape(text, i, 0xD800, 0xDFFF)) {
            out += "\\uFFFD";
            i += 6;
        } else {
            out += text[i];
            ++i;
        }
    }
    return out;
}

json load(const char* path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot open " << path;
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(replace_lone_surrogates(text.str()));
}

std::string describe(const json& entry) {
    std::string base =
        entry.contains("base") && entry["base"].is_string() ? entry["base"].get<std::string>() : "(none)";
    return "input <" + entry["input"].get<std::string>() + "> base <" + base + ">";
}

bool have_icu() { return varn::os::system_icu_idna() != nullptr; }

// Where the system has no ICU (Windows before 1903, Wine), a host that needs UTS #46 mapping fails
// to parse: the safe side. These entries then fail where the data expects a URL, each because its
// host needs ICU's mapping.
const std::set<std::string>& entries_that_need_icu() {
    static const std::set<std::string> k_entries = {
        "http://GOO\u200B\u2060\uFEFFgoo.com",  // zero-width characters mapped away
        "http://www.foo\u3002bar.com",          // ideographic full stop mapped to "."
        "http://\uFF27\uFF4F.com",              // full-width letters
        "http://\u4F60\u597D\u4F60\u597D",      // CJK labels to Punycode
        "https://fa\u00DF.ExAmPlE/",            // sharp s to Punycode
        "http://\uFF10\uFF38\uFF43\uFF10\uFF0E\uFF10\uFF12\uFF15\uFF10\uFF0E\uFF10\uFF11",  // full-width IPv4
        "ftp://%e2%98%83",    // percent-encoded snowman to Punycode
        "https://%e2%98%83",  // the same
        "file://a\u00ADb/p",  // soft hyphen mapped away
        "file://a%C2%ADb/p",  // the same, percent-encoded
        "file://loC\U0001D400\U0001D40B\U0001D407\U0001D428\U0001D42C\U0001D42D/usr/bin",  // mathematical letters
        "https://a%C2%ADb/",  // soft hyphen, percent-encoded
    };
    return k_entries;
}

// One entry of urltestdata.json: parse, then compare what the entry states.
void check_url_entry(const json& entry) {
    SCOPED_TRACE(describe(entry));
    const std::string input = entry["input"].get<std::string>();
    bool expect_failure = entry.value("failure", false);
    if (!have_icu() && entries_that_need_icu().contains(input)) {
        EXPECT_FALSE(expect_failure) << "listed as needing ICU, but the data expects a failure";
        expect_failure = true;
    }

    std::optional<url_record> base;
    if (entry.contains("base") && entry["base"].is_string()) {
        base = parse(entry["base"].get<std::string>());
        if (!base) {
            // The URL constructor fails when its base does not parse.
            EXPECT_TRUE(expect_failure) << "the base does not parse";
            return;
        }
    }
    const auto url = parse(input, base ? &*base : nullptr);
    if (expect_failure) {
        EXPECT_FALSE(url.has_value()) << "parsed to " << (url ? url->href() : "");
        return;
    }
    ASSERT_TRUE(url.has_value()) << "failed to parse";
    const auto check = [&](const char* member, const std::string& actual) {
        if (entry.contains(member)) {
            EXPECT_EQ(actual, entry[member].get<std::string>()) << member;
        }
    };
    check("href", url->href());
    check("protocol", url->protocol());
    check("username", url->username);
    check("password", url->password);
    check("host", url->host_text());
    check("hostname", url->hostname());
    check("port", url->port_text());
    check("pathname", url->pathname());
    check("search", url->search());
    check("hash", url->hash());
    check("origin", url->origin());

    // The serialization parses back to the same URL.
    const auto again = parse(url->href());
    ASSERT_TRUE(again.has_value()) << "href does not parse: " << url->href();
    EXPECT_EQ(again->href(), url->href());
}

TEST(url_conformance, urltestdata) {
    const json data = load(VARN_URL_TESTDATA);
    ASSERT_TRUE(data.is_array());
    std::size_t entries = 0;
    std::size_t listed = 0;
    for (const json& entry : data) {
        if (!entry.is_object()) {
            continue;  // a comment
        }
        ++entries;
        listed += entries_that_need_icu().count(entry["input"].get<std::string>());
        check_url_entry(entry);
    }
    EXPECT_GT(entries, 800U);
    EXPECT_EQ(listed, entries_that_need_icu().size()) << "an entry listed as needing ICU is not in the data";
}

// Entries that fail without a base but are relative references: they must resolve against a
// base with a hierarchical path ("non-opaque-path-base") or against any base ("any-base").
TEST(url_conformance, urltestdata_relative_failures_resolve_against_a_base) {
    const json data = load(VARN_URL_TESTDATA);
    const char* hierarchical_bases[] = {"http://example.org/foo/bar", "https://example.org/foo/bar", "file:///C:/dir/"};
    const char* opaque_bases[] = {"about:blank", "sc:opaque?q"};
    std::size_t checked = 0;
    for (const json& entry : data) {
        if (!entry.is_object() || !entry.contains("relativeTo")) {
            continue;
        }
        SCOPED_TRACE(describe(entry));
        ++checked;
        const std::string input = entry["input"].get<std::string>();
        EXPECT_FALSE(parse(input).has_value());
        bool resolved = false;
        for (const char* b : hierarchical_bases) {
            const auto base = parse(b);
            ASSERT_TRUE(base.has_value());
            resolved = resolved || parse(input, &*base).has_value();
        }
        EXPECT_TRUE(resolved);
        if (entry["relativeTo"] == "any-base") {
            for (const char* b : opaque_bases) {
                const auto base = parse(b);
                ASSERT_TRUE(base.has_value());
                EXPECT_TRUE(parse(input, &*base).has_value()) << b;
            }
        }
    }
    EXPECT_GT(checked, 10U);
}

// IdnaTestV2.json: domain to ASCII through the URL parser, as the Standard's own IDNA tests run
// it ("https://" + input + "/x"). The data is generated from a newer Unicode than older ICU
// releases carry; the entries below differ because of that alone, and nothing else may. They are
// listed by reason, as JSON strings (the data's own notation), each with the ICU releases it was
// seen in: "differs_through" the newest ICU major version seen to differ on every input of it
// (72, Debian 12's), "agrees_from" the oldest seen to agree on all of them (76, Debian 13's).
// With an ICU in between, or one that does not report its version, such an input may go either
// way; every other input must agree with the data on every ICU.
constexpr const char* k_idna_differences_json = R"json({
    "UTS #46 15.1 maps U+1E9E LATIN CAPITAL LETTER SHARP S to U+00DF in nontransitional processing; ICU 72 (Unicode 15.0) maps it to \"ss\"": {
      "differs_through": 72, "agrees_from": 76, "inputs": [
        "FA\u1e9e.de", "FA\u1e9e.DE"
    ]},
    "UTS #46 15.1 and 16.0 map or ignore code points that ICU 72's IDNA table disallows: Georgian capitals U+10A0..U+10C5, U+04C0, U+2132, U+2183, the Hangul fillers U+115F, U+1160 and U+FFA0, U+17B4, U+1D175 and the CJK compatibility ideographs U+2F868, U+2F874, U+2F91F, U+2F95F, U+2F9BF; ICU 72 refuses these hosts": {
      "differs_through": 72, "agrees_from": 76, "inputs": [
        "\uf951\ud87e\udc68\ud87e\udc74\ud87e\udd1f\ud87e\udd5f\ud87e\uddbf", "=\u0338\u1899>\u0338.\u1109\u1169\u11be-\u1874\u10a0", "\u2260\u1899\u226f.\uc1a3-\u1874\u10a0",
        "\ud83a\udd25\udb40\udd6e\uff0e\u1844\u10ae", "\ud83a\udd25\udb40\udd6e.\u1844\u10ae", "\ud83a\udd03\udb40\udd6e.\u1844\u10ae",
        "\ud83a\udd03.\u1844\u10ae", "\ud83a\udd03\udb40\udd6e\uff0e\u1844\u10ae", "\ud83a\udd25.\u1844\u10ae",
        "\u00df\uff61\ud800\udef3\u10ac\u0fb8", "\u00df\u3002\ud800\udef3\u10ac\u0fb8", "SS\u3002\ud800\udef3\u10ac\u0fb8",
        "Ss\u3002\ud800\udef3\u10ac\u0fb8", "SS.\ud800\udef3\u10ac\u0fb8", "Ss.\ud800\udef3\u10ac\u0fb8",
        "SS\uff61\ud800\udef3\u10ac\u0fb8", "Ss\uff61\ud800\udef3\u10ac\u0fb8", "\u10ba\ud800\udef8\udb40\udd04\u3002\ud835\udfdd\ud7f6\u103a",
        "\u10ba\ud800\udef8\udb40\udd04\u30025\ud7f6\u103a", "\u10ba\ud800\udef8.5\ud7f6\u103a", "\ua846\u3002\u2183\u0fb5\ub1ae-",
        "\ua846\u3002\u2183\u0fb5\u1102\u116a\u11c1-", "\u2132\u17d2.=\u0338", "\u2132\u17d2.\u2260",
        "\ua9d0\u04c0\u1baa\u08f6\uff0e\ub235", "\ua9d0\u04c0\u1baa\u08f6\uff0e\u1102\u116f\u11bc", "\ua9d0\u04c0\u1baa\u08f6.\ub235",
        "\ua9d0\u04c0\u1baa\u08f6.\u1102\u116f\u11bc", "\u3002\u3002\u10a3\u226f", "\u3002\u3002\u10a3>\u0338",
        "\u06b9\uff0e\u1873\u115f", "\u06b9.\u1873\u115f", "SS\uaaf6\u18a5.\u22b6\u10c1\u10b6",
        "Ss\uaaf6\u18a5.\u22b6\u10c1\u2d16", "\u10ba.\u03a3", "\u10ba.\u03c2",
        "\u10ba.\u03c3", "\u10a1\u755d.<\u0338", "\u10a1\u755d.\u226e",
        "\ud83d\udd7c\uff0e\uffa0", "\ud83d\udd7c.\u1160", "\u03c2\u10c5\u3002\u075a",
        "\u03a3\u10c5\u3002\u075a", "\u03a3\u10c5.\u075a", "\ud802\ude57.\u10a9\u10b5",
        "\ud802\ude57.\u10a9\u2d15", "\u10b5\u3002\u06f0\u226e\u00df\u0745", "\u10b5\u3002\u06f0<\u0338\u00df\u0745",
        "\u10b5\u3002\u06f0\u226eSS\u0745", "\u10b5\u3002\u06f0<\u0338SS\u0745", "\u10b5\u3002\u06f0\u226eSs\u0745",
        "\u10b5\u3002\u06f0<\u0338Ss\u0745", "\u10b5.\u06f0<\u0338SS\u0745", "\u10b5.\u06f0\u226eSS\u0745",
        "\u10b5.\u06f0\u226eSs\u0745", "\u10b5.\u06f0<\u0338Ss\u0745", "\u10b6\u0366.",
        "\u08bb.\u10a3\ud838\udc12", "\u650c\uabed.\u1896-\u10b8", "\ud83c\udcb4\u10ab.\u226e",
        "\ud83c\udcb4\u10ab.<\u0338", "\ud834\udd75\u30029\ud838\udc08\u4b3a1.", "\u17b4.\ucb87-",
        "\u17b4.\u110d\u1170\u11ae-", "\u10c1\u10b16\u0318\u3002\u00df\u1b03", "\u10c1\u10b16\u0318\u3002SS\u1b03",
        "\u10c1\u2d116\u0318\u3002Ss\u1b03", "\u10c1\u10b16\u0318.SS\u1b03", "\u10c1\u2d116\u0318.Ss\u1b03"
    ]}
})json";

// The system's ICU major version, or 0 where it does not say.
int icu_major_version() {
    const varn::os::icu_idna* api = varn::os::system_icu_idna();
    if (api == nullptr || api->get_version == nullptr) return 0;
    std::uint8_t version[4] = {};
    api->get_version(version);
    return version[0];
}

// The listed inputs for the given ICU major version: those that must differ from the data, and
// those that may.
struct idna_differences {
    std::set<std::string> must;
    std::set<std::string> may;
};

idna_differences idna_expected_differences(int icu) {
    idna_differences out;
    const json by_reason = json::parse(k_idna_differences_json);
    for (const json& reason : by_reason) {
        const bool differs = icu != 0 && icu <= reason["differs_through"].get<int>();
        const bool agrees = icu != 0 && icu >= reason["agrees_from"].get<int>();
        for (const json& input : reason["inputs"]) {
            if (differs) out.must.insert(input.get<std::string>());
            if (!differs && !agrees) out.may.insert(input.get<std::string>());
        }
    }
    return out;
}

TEST(url_conformance, idna_differences_are_known_per_icu_version) {
    const auto icu_72 = idna_expected_differences(72);
    EXPECT_EQ(icu_72.must.size(), 71U);
    EXPECT_TRUE(icu_72.may.empty());
    const auto icu_76 = idna_expected_differences(76);
    EXPECT_TRUE(icu_76.must.empty());
    EXPECT_TRUE(icu_76.may.empty());
    const auto icu_74 = idna_expected_differences(74);
    EXPECT_TRUE(icu_74.must.empty());
    EXPECT_EQ(icu_74.may.size(), 71U);
    EXPECT_EQ(idna_expected_differences(0).may.size(), 71U);
}

TEST(url_conformance, idna_test_v2) {
    if (!have_icu()) GTEST_SKIP() << "the system has no ICU, whose UTS #46 processing this data tests";
    const json data = load(VARN_IDNA_TESTDATA);
    ASSERT_TRUE(data.is_array());
    std::size_t checked = 0;
    std::set<std::string> differing;
    for (const json& entry : data) {
        if (!entry.is_object()) {
            continue;
        }
        const std::string input = entry["input"].get<std::string>();
        if (input.empty()) {
            continue;  // an empty host is a different test: "https:///x" parses with host "x"
        }
        ++checked;
        const auto url = parse("https://" + input + "/x");
        bool agrees = false;
        if (entry["output"].is_null()) {
            agrees = !url.has_value();
        } else {
            const std::string output = entry["output"].get<std::string>();
            agrees = url.has_value() && url->hostname() == output && url->pathname() == "/x" &&
                     url->href() == "https://" + output + "/x";
        }
        if (!agrees) {
            differing.insert(input);
        }
    }
    EXPECT_GT(checked, 2000U);
    const int icu = icu_major_version();
    const auto expected = idna_expected_differences(icu);
    for (const std::string& input : differing) {
        EXPECT_TRUE(expected.must.count(input) != 0 || expected.may.count(input) != 0)
            << "IDNA entry differs with ICU " << icu << ": <" << input << ">";
    }
    for (const std::string& input : expected.must) {
        EXPECT_TRUE(differing.count(input) != 0)
            << "difference listed for ICU " << icu << " now agrees: <" << input << ">";
    }
}

}  // namespace
