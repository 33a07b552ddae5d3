// Runs under Wine: the cross-built third-party libraries (nlohmann-json, tl-expected, the Brotli
// decoder, GoogleTest) work in a Windows program, and the Wine prefix reports Windows 10.
#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <windows.h>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <string>

// The cross build must not see the host's headers: these two exist only in the host's
// /usr/include (glibc's and ICU's), so finding either means /usr/include leaked onto the path.
#if __has_include(<gnu/libc-version.h>) || __has_include(<unicode/uidna.h>)
#error "the host's /usr/include is on the include path of the Windows build"
#endif

namespace {

// `brotli -q 11` of the text that expected_text() builds: 1050 bytes in 90, with Huffman-coded
// commands and back references, so the decoder's real paths run and not only a stored block.
constexpr std::array<std::uint8_t, 90> k_stream{
    0xb1, 0xc8, 0x20, 0x00, 0xe0, 0x4c, 0xb0, 0x71, 0x42, 0xbd, 0xbb, 0xe1, 0xe9, 0xc5, 0x28, 0x56, 0x1b, 0x7f,
    0xcb, 0x4e, 0xd2, 0x20, 0x67, 0x78, 0x7a, 0x2a, 0xec, 0xad, 0x41, 0x14, 0xe6, 0xf2, 0x22, 0x0e, 0x0e, 0xc0,
    0xa6, 0x50, 0x02, 0x41, 0x96, 0x68, 0xe0, 0xf7, 0x18, 0xeb, 0xdb, 0x92, 0x94, 0x61, 0x2a, 0x76, 0x91, 0xb9,
    0x1d, 0xd9, 0xf3, 0xe8, 0x6e, 0xf2, 0xcc, 0xb8, 0xfd, 0xf7, 0x6d, 0xd3, 0x69, 0x68, 0x6a, 0xd5, 0xa6, 0x5d,
    0x87, 0x4e, 0x5d, 0xba, 0xf3, 0x28, 0x43, 0x1c, 0xe0, 0xe4, 0xca, 0x8d, 0x3b, 0x0f, 0x9e, 0xbc, 0x60, 0x03};

std::string expected_text() {
    std::string s;
    for (int i = 0; i < 20; ++i) {
        s += "line " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog\n";
    }
    return s;
}

tl::expected<std::string, BrotliDecoderResult> decode(const std::uint8_t* data, std::size_t size) {
    std::string out(4096, '\0');
    std::size_t out_size = out.size();
    const auto result = BrotliDecoderDecompress(size, data, &out_size, reinterpret_cast<std::uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS) {
        return tl::make_unexpected(result);
    }
    out.resize(out_size);
    return out;
}

TEST(WindowsDeps, BrotliDecodesAKnownStream) {
    const auto text = decode(k_stream.data(), k_stream.size());
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, expected_text());
}

TEST(WindowsDeps, BrotliRejectsATruncatedStream) {
    const auto text = decode(k_stream.data(), k_stream.size() - 10);
    ASSERT_FALSE(text.has_value());
    EXPECT_NE(text.error(), BROTLI_DECODER_RESULT_SUCCESS);
}

TEST(WindowsDeps, JsonRoundTripsThroughExpected) {
    const auto parse = [](const std::string& s) -> tl::expected<nlohmann::json, std::string> {
        auto j = nlohmann::json::parse(s, nullptr, false);
        if (j.is_discarded()) {
            return tl::make_unexpected(std::string("not JSON"));
        }
        return j;
    };
    const auto length = parse(R"({"text":"zürich","n":[1,2,3]})").map([](const nlohmann::json& j) {
        return j.at("text").get<std::string>().size() + j.at("n").size();
    });
    ASSERT_TRUE(length.has_value());
    EXPECT_EQ(*length, 7u + 3u);  // "zürich" is 7 bytes of UTF-8
    EXPECT_EQ(parse("{oops").error(), "not JSON");
    EXPECT_EQ(nlohmann::json({{"a", 1}}).dump(), R"({"a":1})");
}

// The harness sets the prefix's Windows version; RtlGetVersion reports it whatever the program's
// manifest says (GetVersionExW would not).
TEST(WineHarness, PrefixIsWindows10) {
    using rtl_get_version = LONG(WINAPI*)(OSVERSIONINFOW*);
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    ASSERT_NE(ntdll, nullptr);
    const auto get = reinterpret_cast<rtl_get_version>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
    ASSERT_NE(get, nullptr);
    OSVERSIONINFOW v{};
    v.dwOSVersionInfoSize = sizeof v;
    ASSERT_EQ(get(&v), 0);
    EXPECT_EQ(v.dwMajorVersion, 10u);
    EXPECT_EQ(v.dwMinorVersion, 0u);
}

}  // namespace
