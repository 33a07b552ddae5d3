/*
 * Wraps the embedded pixels as a 16 by 16 icon without copying them.
 */
#include "window_icon.hpp"

namespace varn::embedded {
extern const std::span<const std::uint8_t> k_window_icon_rgba;
}

namespace varn::config {

icon_image default_window_icon() noexcept { return {embedded::k_window_icon_rgba, 16, 16}; }

}  // namespace varn::config
