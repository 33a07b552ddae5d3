#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "window_icon.hpp"

namespace {

TEST(window_icon, sixteen_square_rgba) {
    const auto icon = varn::config::default_window_icon();
    EXPECT_EQ(icon.width, 16u);
    EXPECT_EQ(icon.height, 16u);
    ASSERT_EQ(icon.rgba.size(), 1024u);
    auto pixel = [&](unsigned x, unsigned y) { return &icon.rgba[(y * 16 + x) * 4]; };
    // Soft corners fade almost to transparent; the square's body is opaque.
    EXPECT_LT(pixel(0, 0)[3], 32);
    EXPECT_LT(pixel(15, 15)[3], 32);
    EXPECT_GT(pixel(8, 1)[3], 200);
    EXPECT_EQ(pixel(2, 8)[3], 255);
    // The mark is light on the dark square: some opaque pixels are light, most are dark.
    unsigned light = 0, dark = 0;
    for (unsigned i = 0; i < 256; ++i) {
        const auto* p = &icon.rgba[i * 4];
        if (p[3] != 255) continue;
        if (p[0] > 0xc0) ++light;
        if (p[0] < 0x30) ++dark;
    }
    EXPECT_GT(light, 10u);
    EXPECT_GT(dark, light);
}

#if defined(VARN_ICON_RENDER)
std::string read_file(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The packaged icon files must be what the artwork renders today: they have one source. (The
// renderer runs on the build machine, so a cross build's tests leave this to the build machine's.)
TEST(window_icon, packaged_files_match_the_artwork) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("varn-icons-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(dir);
    const std::string render = VARN_ICON_RENDER;
    ASSERT_EQ(std::system((render + " png 256 " + (dir / "icon.png").string()).c_str()), 0);
    ASSERT_EQ(std::system((render + " ico " + (dir / "icon.ico").string()).c_str()), 0);
    EXPECT_EQ(read_file(dir / "icon.png"), read_file(VARN_SOURCE_DIR "/icons/icon.png"));
    EXPECT_EQ(read_file(dir / "icon.ico"), read_file(VARN_SOURCE_DIR "/icons/icon.ico"));
    const std::string ico = read_file(dir / "icon.ico");
    ASSERT_GE(ico.size(), 6u);
    EXPECT_EQ(static_cast<unsigned char>(ico[4]), 7);  // seven images
    std::filesystem::remove_all(dir);
}
#endif

}  // namespace
