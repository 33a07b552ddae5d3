# Script mode: writes OUTPUT, a C++ file that holds the bytes of INPUT as SYMBOL.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT} "// Generated from ${INPUT}; do not edit.\n#include <array>\n#include <cstdint>\n#include <span>\n\nnamespace varn::embedded {\nnamespace {\nconstexpr std::array<std::uint8_t, ${size}> k_bytes{\n${bytes}\n};\n}  // namespace\nextern const std::span<const std::uint8_t> ${SYMBOL};\nconst std::span<const std::uint8_t> ${SYMBOL}{k_bytes};\n}  // namespace varn::embedded\n")
