// Parsing speed of the URL parser on the page addresses the shell sees: QELO pages, sign-in
// pages with their long queries, an internationalised host, and relative references resolved
// against a QELO page. Each parse also runs the page-address test, as the navigation callback does.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <iterator>
#include <string_view>

#include "page_policy.hpp"
#include "url.hpp"

namespace {

constexpr std::string_view k_page_addresses[] = {
    "https://qelo.varn.example/",
    "https://qelo-dev.varn.example/app/workspaces/42/boards?view=kanban#card-17",
    "https://login.microsoftonline.com/common/oauth2/v2.0/authorize?client_id=6731de76-14a6-49ae-97bc-"
    "6eba6914391e&response_type=code&redirect_uri=https%3A%2F%2Fqelo.varn.example%2Fauth%2Fcallback&scope="
    "openid%20profile%20offline_access&state=12345&nonce=678910",
    "https://login.microsoft.com/consumers/",
    "HTTPS://QELO.VARN.EXAMPLE:443/App/../app/./settings",
    "https://b\xC3\xBC" "cher.example/k\xC3\xA4se?q=\xC3\xB6l",
    "https://evil.example@qelo.varn.example/",
    "about:blank",
};

void bm_parse_page_addresses(benchmark::State& state)
{
    std::size_t bytes = 0;
    for (const std::string_view a : k_page_addresses) {
        bytes += a.size();
    }
    for (auto _ : state) {
        for (const std::string_view address : k_page_addresses) {
            auto url = varn::url::parse(address);
            bool allowed = url && varn::is_allowed_page_address(*url);
            benchmark::DoNotOptimize(url);
            benchmark::DoNotOptimize(allowed);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(std::size(k_page_addresses)));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}
BENCHMARK(bm_parse_page_addresses);

// Each address on its own; the argument is its index in k_page_addresses.
void bm_parse_address(benchmark::State& state)
{
    const std::string_view address = k_page_addresses[static_cast<std::size_t>(state.range(0))];
    for (auto _ : state) {
        auto url = varn::url::parse(address);
        benchmark::DoNotOptimize(url);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(address.size()));
}
BENCHMARK(bm_parse_address)->DenseRange(0, static_cast<int>(std::size(k_page_addresses)) - 1);

void bm_parse_relative_against_page(benchmark::State& state)
{
    const auto base = varn::url::parse("https://qelo.varn.example/app/workspaces/42/boards?view=kanban");
    if (!base) {
        state.SkipWithError("base does not parse");
        return;
    }
    for (auto _ : state) {
        auto url = varn::url::parse("../7/boards/../cards?id=3#top", &*base);
        benchmark::DoNotOptimize(url);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(bm_parse_relative_against_page);

void bm_serialize_href(benchmark::State& state)
{
    const auto url = varn::url::parse(k_page_addresses[2]);
    if (!url) {
        state.SkipWithError("address does not parse");
        return;
    }
    for (auto _ : state) {
        auto href = url->href();
        benchmark::DoNotOptimize(href);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(bm_serialize_href);

}  // namespace

BENCHMARK_MAIN();
