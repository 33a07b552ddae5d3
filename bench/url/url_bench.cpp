// Parsing speed of the URL parser on the page addresses the shell sees and on the valid inputs of
// the URL conformance data (parse plus href).
//
// When the build has a baseline commit (VARN_URL_BENCH_BASELINE in CMakeLists.txt here), that
// commit's parser is compiled into this binary as well, under the namespace varn_baseline, and
// every case is registered twice, "<case>/baseline" next to "<case>/current". Both run in the same
// process on the same inputs, so a comparison does not depend on two builds or two runs; with
// --benchmark_enable_random_interleaving and repetitions, the pairs also share the machine's load.
// compare_baseline.py runs that and prints the ratios.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "url_bench_cases.hpp"

#ifdef VARN_URL_BENCH_BASELINE
namespace varn_baseline::url_bench_cases {
[[nodiscard]] url_bench::parser_cases cases();
}  // namespace varn_baseline::url_bench_cases
#endif

namespace {

// The value of the four hexadecimal digits after "\u" at text[at], or -1 when there are none.
long escaped_code_unit(std::string_view text, std::size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') {
        return -1;
    }
    long value = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        const char c = text[i];
        long digit = 0;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return -1;
        }
        value = value * 16 + digit;
    }
    return value;
}

// The conformance data holds JavaScript strings, some with unpaired surrogates, which the JSON
// reader refuses. A browser would hand the parser U+FFFD for them, so they are replaced by it.
std::string replace_lone_surrogates(std::string_view text) {
    const auto is_high = [](long u) { return u >= 0xD800 && u <= 0xDBFF; };
    const auto is_low = [](long u) { return u >= 0xDC00 && u <= 0xDFFF; };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const long unit = escaped_code_unit(text, i);
        if (is_high(unit) && is_low(escaped_code_unit(text, i + 6))) {
            out.append(text.substr(i, 12));
            i += 12;
        } else if (is_high(unit) || is_low(unit)) {
            out += "\\uFFFD";
            i += 6;
        } else {
            out += text[i];
            ++i;
        }
    }
    return out;
}

// The inputs of urltestdata.json that are expected to parse, each with its base.
std::vector<url_bench::wpt_input> read_valid_inputs(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cerr << "url_bench: cannot read " << path << "; the conformance benchmarks are skipped\n";
        return {};
    }
    std::stringstream text;
    text << in.rdbuf();
    const nlohmann::json data = nlohmann::json::parse(replace_lone_surrogates(text.str()), nullptr, false);
    std::vector<url_bench::wpt_input> inputs;
    if (!data.is_array()) {
        std::cerr << "url_bench: " << path << " is not a JSON array\n";
        return inputs;
    }
    for (const nlohmann::json& entry : data) {
        if (!entry.is_object() || !entry.contains("input") || !entry["input"].is_string() ||
            entry.value("failure", false)) {
            continue;
        }
        url_bench::wpt_input input{entry["input"].get<std::string>(), std::nullopt};
        if (entry.contains("base") && entry["base"].is_string()) {
            input.base = entry["base"].get<std::string>();
        }
        inputs.push_back(std::move(input));
    }
    return inputs;
}

struct variant {
    const char* name;
    url_bench::parser_cases cases;
};

// Registers every case once per variant, the variants of one case next to each other.
void register_cases(const std::vector<variant>& variants, const std::vector<url_bench::wpt_input>& wpt) {
    const auto name = [](std::string_view bench_case, const variant& v) {
        return std::string(bench_case) + "/" + v.name;
    };
    for (const variant& v : variants) {
        benchmark::RegisterBenchmark(name("page_addresses", v).c_str(), v.cases.page_addresses);
    }
    for (std::size_t i = 0; i < std::size(url_bench::k_page_addresses); ++i) {
        for (const variant& v : variants) {
            benchmark::RegisterBenchmark(name("address_" + std::to_string(i), v).c_str(),
                                         [f = v.cases.one_address, i](benchmark::State& state) { f(state, i); });
        }
    }
    for (const variant& v : variants) {
        benchmark::RegisterBenchmark(name("relative_against_page", v).c_str(), v.cases.relative_against_page);
    }
    for (const variant& v : variants) {
        benchmark::RegisterBenchmark(name("serialize_href", v).c_str(), v.cases.serialize_href);
    }
    for (const variant& v : variants) {
        benchmark::RegisterBenchmark(name("wpt_valid_parse_href", v).c_str(),
                                     [f = v.cases.wpt_parse_href, &wpt](benchmark::State& state) { f(state, wpt); });
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    const std::vector<url_bench::wpt_input> wpt = read_valid_inputs(VARN_URL_TESTDATA);
    std::vector<variant> variants;
#ifdef VARN_URL_BENCH_BASELINE
    variants.push_back({"baseline", varn_baseline::url_bench_cases::cases()});
#endif
    variants.push_back({"current", varn::url_bench_cases::cases()});
    register_cases(variants, wpt);
    benchmark::AddCustomContext("wpt_valid_inputs", std::to_string(wpt.size()));
#ifdef VARN_URL_BENCH_BASELINE
    benchmark::AddCustomContext("baseline_commit", VARN_URL_BENCH_BASELINE);
#endif
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
