// The local origin's compiled-in assets: Brotli streams made at build time, looked up by path.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace varn::config {

struct asset {
    std::string_view key;  // absolute path, e.g. "/index.html"
    std::string_view mime_type;
    std::span<const std::uint8_t> brotli;  // the stored stream
};

enum class asset_error : std::uint8_t { corrupt };

class asset_table {
public:
    // Lookup: drop one trailing '/', empty becomes "index.html"; try the path, path + ".html",
    // path + "/index.html"; otherwise the fallback "/index.html".
    [[nodiscard]] const asset& find(std::string_view request_path) const noexcept;
    [[nodiscard]] std::span<const asset> entries() const noexcept;
};

// Decompresses a stored stream (RFC 7932).
[[nodiscard]] tl::expected<std::string, asset_error> decompress(const asset& a);

}  // namespace varn::config
