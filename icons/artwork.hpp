// The product's mark, drawn at any size: the one source of every icon the program carries.
#pragma once

#include <cstdint>
#include <vector>

namespace varn::icons {

// size x size RGBA pixels, 8 bits per channel, straight alpha, row-major.
[[nodiscard]] std::vector<std::uint8_t> render_rgba(unsigned size);

}  // namespace varn::icons
