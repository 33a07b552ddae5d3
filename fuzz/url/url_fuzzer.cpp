// Fuzzes the URL parser with arbitrary bytes, alone and against a base that is itself parsed
// from arbitrary bytes. Every URL that parses must serialize to text that parses back to the
// same URL, with or without a base; anything else stops the fuzzer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "url.hpp"

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// The serialization of url parses back to itself, also when a base is given, and every getter
// can be called.
void check_round_trip(const varn::url::url_record& url, const varn::url::url_record* base) {
    const std::string href = url.href();
    const auto again = varn::url::parse(href);
    require(again.has_value());
    require(again->href() == href);
    require(again->origin() == url.origin());
    require(again->pathname() == url.pathname());
    require(again->host_text() == url.host_text());
    if (base != nullptr) {
        const auto against_base = varn::url::parse(href, base);
        require(against_base.has_value());
        require(against_base->href() == href);
    }
    (void)url.protocol();
    (void)url.hostname();
    (void)url.port_text();
    (void)url.search();
    (void)url.hash();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte gives the length of the base; the rest after the base is the input.
    const std::size_t base_length = data[0] < size - 1 ? data[0] : size - 1;
    const std::string_view base_text(reinterpret_cast<const char*>(data + 1), base_length);
    const std::string_view input(reinterpret_cast<const char*>(data + 1 + base_length), size - 1 - base_length);

    const auto alone = varn::url::parse(input);
    if (alone) {
        check_round_trip(*alone, nullptr);
    }
    const auto base = varn::url::parse(base_text);
    if (base) {
        check_round_trip(*base, nullptr);
        const auto relative = varn::url::parse(input, &*base);
        if (relative) {
            check_round_trip(*relative, &*base);
        }
    }
    return 0;
}
