// The benchmark bodies over varn::url. The file is compiled once with the current parser and once
// more, with "varn" renamed, over the baseline parser; it names nothing that differs between them.
#include "url_bench_cases.hpp"

#include <cstdint>
#include <iterator>
#include <optional>
#include <vector>

#include "page_policy.hpp"
#include "url.hpp"

namespace varn::url_bench_cases {
namespace {

using url_bench::k_page_addresses;

void page_addresses(benchmark::State& state) {
    // Summed before the timed loop, so that the loop holds nothing but parsing and the page test;
    // the total is scaled by the iteration count at the end.
    std::size_t bytes = 0;
    for (const std::string_view a : k_page_addresses) {
        bytes += a.size();
    }
    for (auto _ : state) {
        for (const std::string_view address : k_page_addresses) {
            auto url = url::parse(address);
            // An address that does not parse counts as not allowed, and the short circuit keeps
            // the empty result from being dereferenced.
            bool allowed = url && is_allowed_page_address(*url);
            benchmark::DoNotOptimize(url);
            benchmark::DoNotOptimize(allowed);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(std::size(k_page_addresses)));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}

// The index is not checked here: the caller keeps it below the size of k_page_addresses, as the
// registration loop does.
void one_address(benchmark::State& state, std::size_t index) {
    const std::string_view address = k_page_addresses[index];
    for (auto _ : state) {
        auto url = url::parse(address);
        benchmark::DoNotOptimize(url);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(address.size()));
}

void relative_against_page(benchmark::State& state) {
    // Parsed once, outside the timing; each iteration borrows it by pointer, so it has to outlive
    // the loop.
    const auto base = url::parse("https://qelo.varn.example/app/workspaces/42/boards?view=kanban");
    if (!base) {
        state.SkipWithError("base does not parse");
        return;
    }
    for (auto _ : state) {
        // The base's last segment and query fall away, "../" drops 42, and "boards/../" cancels
        // out, which gives /app/workspaces/7/cards?id=3#top.
        auto url = url::parse("../7/boards/../cards?id=3#top", &*base);
        benchmark::DoNotOptimize(url);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void serialize_href(benchmark::State& state) {
    // Picked by position: index 2 is the address with the long query, so reordering the table
    // changes what this case measures.
    const auto url = url::parse(k_page_addresses[2]);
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

void wpt_parse_href(benchmark::State& state, const std::vector<url_bench::wpt_input>& inputs) {
    if (inputs.empty()) {
        state.SkipWithError("no conformance inputs were read");
        return;
    }
    // The bases are parsed before the timing starts: the benchmark measures the inputs.
    std::vector<std::optional<url::url_record>> bases;
    // Runs parallel to inputs: an entry without a base still pushes an empty optional, so bases[i]
    // belongs to inputs[i].
    bases.reserve(inputs.size());
    std::size_t bytes = 0;
    for (const url_bench::wpt_input& entry : inputs) {
        bases.push_back(entry.base ? url::parse(*entry.base) : std::nullopt);
        // Going on without the base would time a different parse, so the whole case is skipped
        // instead.
        if (entry.base && !bases.back()) {
            state.SkipWithError("a base does not parse");
            return;
        }
        bytes += entry.input.size();
    }
    for (auto _ : state) {
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            auto url = url::parse(inputs[i].input, bases[i] ? &*bases[i] : nullptr);
            if (url) {
                auto href = url->href();
                benchmark::DoNotOptimize(href);
            }
            benchmark::DoNotOptimize(url);
        }
    }
    // Counts every input of each pass, including one whose parse gives no URL and which therefore
    // skips href.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(inputs.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}

}  // namespace

url_bench::parser_cases cases() {
    // Filled by position, in the order of the struct's members. Three of the functions share one
    // signature, so swapping those would still compile and report times under the wrong names.
    return {page_addresses, one_address, relative_against_page, serialize_href, wpt_parse_href};
}

}  // namespace varn::url_bench_cases
