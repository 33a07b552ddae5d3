#include "artwork.hpp"

#include <algorithm>
#include <cmath>

namespace varn::icons {
namespace {

struct rgb {
    double r, g, b;
};
constexpr rgb k_dark{0x10, 0x26, 0x32};  // the local page's background
constexpr rgb k_light{0xe8, 0xf1, 0xf5};

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// Signed distance (unit coordinates) to a square of side 1 with corners rounded to radius r.
double rounded_square(double x, double y, double r) {
    const double qx = std::abs(x - 0.5) - (0.5 - r);
    const double qy = std::abs(y - 0.5) - (0.5 - r);
    const double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
    return outside + std::min(std::max(qx, qy), 0.0) - r;
}

double segment(double x, double y, double ax, double ay, double bx, double by) {
    const double px = x - ax, py = y - ay, dx = bx - ax, dy = by - ay;
    const double t = clamp01((px * dx + py * dy) / (dx * dx + dy * dy));
    return std::hypot(px - t * dx, py - t * dy);
}

// The mark: a ring crossed by a tail to the lower right, a Q.
double mark(double x, double y) {
    const double ring = std::abs(std::hypot(x - 0.47, y - 0.46) - 0.235) - 0.055;
    const double tail = segment(x, y, 0.54, 0.56, 0.79, 0.80) - 0.058;
    return std::min(ring, tail);
}

}  // namespace

std::vector<std::uint8_t> render_rgba(unsigned size) {
    constexpr unsigned k_samples = 8;  // per axis, for smooth edges at every size
    const double px = 1.0 / size;
    // The square's edge fades to transparent over about a pixel (never sharper than 1/64).
    const double fade = std::max(px, 1.0 / 64);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(size) * size * 4);
    for (unsigned j = 0; j < size; ++j) {
        for (unsigned i = 0; i < size; ++i) {
            double cover = 0, ink = 0;
            for (unsigned sy = 0; sy < k_samples; ++sy) {
                for (unsigned sx = 0; sx < k_samples; ++sx) {
                    const double x = (i + (sx + 0.5) / k_samples) * px;
                    const double y = (j + (sy + 0.5) / k_samples) * px;
                    cover += clamp01(0.5 - rounded_square(x, y, 0.22) / fade);
                    ink += mark(x, y) <= 0 ? 1.0 : 0.0;
                }
            }
            cover /= k_samples * k_samples;
            ink /= k_samples * k_samples;
            auto channel = [ink](double dark, double light) {
                return static_cast<std::uint8_t>(std::lround(dark + (light - dark) * ink));
            };
            std::uint8_t* p = &out[(static_cast<std::size_t>(j) * size + i) * 4];
            p[0] = channel(k_dark.r, k_light.r);
            p[1] = channel(k_dark.g, k_light.g);
            p[2] = channel(k_dark.b, k_light.b);
            p[3] = static_cast<std::uint8_t>(std::lround(255 * cover));
        }
    }
    return out;
}

}  // namespace varn::icons
