// The URL Standard's own conformance data (web-platform-tests urltestdata.json) drives these
// tests: every entry is parsed, with its base where it has one,
// and every component the entry gives is compared with the API getters.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "url/url.hpp"

namespace {

using nlohmann::json;
using varn::url::parse;
using varn::url::url_record;

bool is_surrogate_escape(std::string_view text, std::size_t at, unsigned lo, unsigned hi)
{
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
std::string replace_lone_surrogates(std::string text)
{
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

json load(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot open " << path;
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(replace_lone_surrogates(text.str()));
}

std::string describe(const json& entry)
{
    std::string base = entry.contains("base") && entry["base"].is_string() ? entry["base"].get<std::string>() : "(none)";
    return "input <" + entry["input"].get<std::string>() + "> base <" + base + ">";
}

// One entry of urltestdata.json: parse, then compare what the entry states.
void check_url_entry(const json& entry)
{
    SCOPED_TRACE(describe(entry));
    const std::string input = entry["input"].get<std::string>();
    const bool expect_failure = entry.value("failure", false);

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

TEST(url_conformance, urltestdata)
{
    const json data = load(VARN_URL_TESTDATA);
    ASSERT_TRUE(data.is_array());
    std::size_t entries = 0;
    for (const json& entry : data) {
        if (!entry.is_object()) {
            continue;  // a comment
        }
        ++entries;
        check_url_entry(entry);
    }
    EXPECT_GT(entries, 800U);
}

// Entries that fail without a base but are relative references: they must resolve against a
// base with a hierarchical path ("non-opaque-path-base") or against any base ("any-base").
TEST(url_conformance, urltestdata_relative_failures_resolve_against_a_base)
{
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

}  // namespace
