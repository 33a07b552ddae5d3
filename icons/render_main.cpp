// varn-icon-render: writes the artwork as raw RGBA (for the build), PNG or ICO (for packaging).
//   varn-icon-render rgba SIZE OUT | png SIZE OUT | ico OUT
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

#include "artwork.hpp"

namespace {

using bytes = std::vector<std::uint8_t>;

void put_be32(bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void put_le16(bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_le32(bytes& out, std::uint32_t v) {
    put_le16(out, v & 0xffff);
    put_le16(out, v >> 16);
}

void png_chunk(bytes& out, std::string_view type, const bytes& data) {
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = out.size();
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    const auto crc = crc32(0, out.data() + start, static_cast<uInt>(out.size() - start));
    put_be32(out, static_cast<std::uint32_t>(crc));
}

// PNG, 8-bit RGBA, no interlace, filter type 0 on every row.
bytes encode_png(unsigned size, const bytes& rgba) {
    bytes raw;
    for (unsigned y = 0; y < size; ++y) {
        raw.push_back(0);
        const auto row = rgba.begin() + static_cast<std::ptrdiff_t>(y) * size * 4;
        raw.insert(raw.end(), row, row + size * 4);
    }
    uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
    bytes packed(packed_size);
    if (compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()), 9) != Z_OK) return {};
    packed.resize(packed_size);

    bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    bytes header;
    put_be32(header, size);
    put_be32(header, size);
    header.insert(header.end(), {8, 6, 0, 0, 0});
    png_chunk(out, "IHDR", header);
    png_chunk(out, "IDAT", packed);
    png_chunk(out, "IEND", {});
    return out;
}

// ICO holding every size as a PNG image.
bytes encode_ico() {
    constexpr std::array<unsigned, 7> k_sizes{16, 24, 32, 48, 64, 128, 256};
    std::vector<bytes> images;
    for (const unsigned s : k_sizes) images.push_back(encode_png(s, varn::icons::render_rgba(s)));
    bytes out;
    put_le16(out, 0);
    put_le16(out, 1);
    put_le16(out, static_cast<std::uint32_t>(k_sizes.size()));
    std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * k_sizes.size());
    for (std::size_t i = 0; i < k_sizes.size(); ++i) {
        out.push_back(static_cast<std::uint8_t>(k_sizes[i] % 256));  // 256 is written as 0
        out.push_back(static_cast<std::uint8_t>(k_sizes[i] % 256));
        out.push_back(0);
        out.push_back(0);
        put_le16(out, 1);
        put_le16(out, 32);
        put_le32(out, static_cast<std::uint32_t>(images[i].size()));
        put_le32(out, offset);
        offset += static_cast<std::uint32_t>(images[i].size());
    }
    for (const auto& image : images) out.insert(out.end(), image.begin(), image.end());
    return out;
}

bool write_file(const char* path, const bytes& data) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(f);
}

bool parse_size(std::string_view text, unsigned& size) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
    return ec == std::errc{} && end == text.data() + text.size() && size >= 1 && size <= 1024;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    unsigned size = 0;
    bytes data;
    const char* out = nullptr;
    if ((mode == "rgba" || mode == "png") && argc == 4 && parse_size(argv[2], size)) {
        const auto rgba = varn::icons::render_rgba(size);
        data = mode == "rgba" ? rgba : encode_png(size, rgba);
        out = argv[3];
    } else if (mode == "ico" && argc == 3) {
        data = encode_ico();
        out = argv[2];
    } else {
        std::fputs("usage: varn-icon-render rgba SIZE OUT | png SIZE OUT | ico OUT\n", stderr);
        return 2;
    }
    if (data.empty() || !write_file(out, data)) {
        std::fprintf(stderr, "varn-icon-render: cannot write %s\n", out);
        return 1;
    }
    return 0;
}
