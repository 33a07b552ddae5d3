// The URL parser's benchmark cases, written once against varn::url and compiled twice: as they
// are, and, for the paired comparison, over an earlier commit's parser whose namespace the build
// renames (see CMakeLists.txt here). What the two compilations share is declared outside the
// project's namespace, so that the renaming leaves it alone.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace url_bench {

// The page addresses the shell sees: QELO pages, sign-in pages with their long queries, an
// internationalised host, a mixed-case address with dot segments, a look-alike with user
// information, and about:blank.
inline constexpr std::string_view k_page_addresses[] = {
    "https://qelo.varn.example/",
    "https://qelo-dev.varn.example/app/workspaces/42/boards?view=kanban#card-17",
    "https://login.microsoftonline.com/common/oauth2/v2.0/authorize?client_id=6731de76-14a6-49ae-97bc-"
    "6eba6914391e&response_type=code&redirect_uri=https%3A%2F%2Fqelo.varn.example%2Fauth%2Fcallback&scope="
    "openid%20profile%20offline_access&state=12345&nonce=678910",
    "https://login.microsoft.com/consumers/",
    "HTTPS://QELO.VARN.EXAMPLE:443/App/../app/./settings",
    "https://b\xC3\xBC"
    "cher.example/k\xC3\xA4se?q=\xC3\xB6l",
    "https://evil.example@qelo.varn.example/",
    "about:blank",
};

// One input of the URL conformance data that parses, with its base when it has one.
struct wpt_input {
    std::string input;
    std::optional<std::string> base;
};

// The benchmark bodies of one compilation of the parser.
struct parser_cases {
    // Parses every page address and runs the page-address test on it, as the navigation
    // callback does.
    void (*page_addresses)(benchmark::State&);
    // Parses k_page_addresses[index] alone.
    void (*one_address)(benchmark::State&, std::size_t index);
    // Resolves a relative reference against a QELO page.
    void (*relative_against_page)(benchmark::State&);
    // Serializes the parsed sign-in address.
    void (*serialize_href)(benchmark::State&);
    // Parses every input (each with its base, parsed beforehand) and serializes the result.
    void (*wpt_parse_href)(benchmark::State&, const std::vector<wpt_input>& inputs);
};

}  // namespace url_bench

namespace varn::url_bench_cases {

// The cases of this compilation's parser.
[[nodiscard]] url_bench::parser_cases cases();

}  // namespace varn::url_bench_cases
