// The default window icon: 16x16 RGBA, straight alpha, row-major.
#pragma once

#include <cstdint>
#include <span>

namespace varn::config {

struct icon_image {
    std::span<const std::uint8_t> rgba;
    unsigned width = 0;
    unsigned height = 0;
};

[[nodiscard]] icon_image default_window_icon() noexcept;

}  // namespace varn::config
