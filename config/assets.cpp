/*
 * Maps request paths to embedded Brotli assets and unpacks them. A lookup always yields an entry,
 * because a path that matches nothing gets the fallback page. The caller passes that entry to
 * decompress(), which accepts only one complete stream with nothing after it.
 */
#include "assets.hpp"

#include <array>
#include <memory>

#include <brotli/decode.h>

namespace varn::embedded {
extern const std::span<const std::uint8_t> k_index_html_br;
}

namespace varn::config {
namespace {

constexpr std::string_view k_fallback = "/index.html";

// Built on the first call rather than during static initialisation, when the span it copies might
// not be initialised yet.
const std::array<asset, 1>& table() noexcept {
    static const std::array<asset, 1> k_table{{
        {.key = k_fallback, .mime_type = "text/html", .brotli = embedded::k_index_html_br},
    }};
    return k_table;
}

const asset* exact(std::string_view key) noexcept {
    for (const auto& a : table())
        if (a.key == key) return &a;
    return nullptr;
}

struct decoder_free {
    void operator()(BrotliDecoderState* s) const noexcept { BrotliDecoderDestroyInstance(s); }
};

}  // namespace

std::span<const asset> asset_table::entries() const noexcept { return table(); }

const asset& asset_table::find(std::string_view request_path) const noexcept {
    std::string path(request_path);
    if (!path.empty() && path.back() == '/') path.pop_back();
    if (path.empty()) path = "index.html";
    // "/index" matches on the second candidate, "/index.html". "/" becomes "index.html", which
    // lacks the key's leading slash, so the fallback answers it.
    for (const std::string& candidate : {path, path + ".html", path + "/index.html"})
        if (const asset* a = exact(candidate)) return *a;
    // Dereferenced unchecked, so the table must keep an entry keyed k_fallback.
    return *exact(k_fallback);
}

tl::expected<std::string, asset_error> decompress(const asset& a) {
    std::unique_ptr<BrotliDecoderState, decoder_free> state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!state) return tl::unexpected(asset_error::corrupt);
    std::string out;
    std::size_t available_in = a.brotli.size();
    const std::uint8_t* next_in = a.brotli.data();
    std::array<std::uint8_t, 4096> chunk{};
    // Decoder state and input position carry over between rounds while chunk is reused: 10000
    // bytes come out as 4096, 4096 and 1808.
    for (;;) {
        std::size_t available_out = chunk.size();
        std::uint8_t* next_out = chunk.data();
        const auto result =
            BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
        if (result == BROTLI_DECODER_RESULT_SUCCESS) {
            if (available_in != 0) return tl::unexpected(asset_error::corrupt);
            return out;
        }
        // All input was supplied at the start, so a request for more means a truncated stream.
        if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) return tl::unexpected(asset_error::corrupt);
    }
}

}  // namespace varn::config
