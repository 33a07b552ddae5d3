// The keys and mouse buttons the GTK window answers itself, before its page sees them: the ones a
// WebView2 window answers by default, so that the program behaves alike on both systems. Zoom
// goes through WebKit's zoom level, in the steps Chromium (and so WebView2) takes, for the life
// of the window; nothing of it is kept.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

namespace varn::gtk {

// What a key does in the window.
enum class window_action : std::uint8_t {
    reload,                  // the page, or at once the window's own address where it shows the notice
    reload_bypassing_cache,  // the same, every resource fetched again
    zoom_in,
    zoom_out,
    zoom_reset,
    back,
    forward,
    print,            // as the page's own print() would: only the QELO page prints
    developer_tools,  // the inspector, where the configuration has developer tools
};

struct window_key {
    const char* trigger;  // as gtk_shortcut_trigger_parse_string reads it
    window_action action;
};

// One row per key. Ctrl+plus and Ctrl+equal are the same key on many layouts; the keypad has its
// own keys.
inline constexpr std::array k_window_keys{
    window_key{"F5", window_action::reload},
    window_key{"<Control>r", window_action::reload},
    window_key{"<Control><Shift>r", window_action::reload_bypassing_cache},
    window_key{"<Shift>F5", window_action::reload_bypassing_cache},
    window_key{"<Control>plus", window_action::zoom_in},
    window_key{"<Control>equal", window_action::zoom_in},
    window_key{"<Control>KP_Add", window_action::zoom_in},
    window_key{"<Control>minus", window_action::zoom_out},
    window_key{"<Control>KP_Subtract", window_action::zoom_out},
    window_key{"<Control>0", window_action::zoom_reset},
    window_key{"<Control>KP_0", window_action::zoom_reset},
    window_key{"<Alt>Left", window_action::back},
    window_key{"<Alt>Right", window_action::forward},
    window_key{"<Control>p", window_action::print},
    window_key{"F12", window_action::developer_tools},
    window_key{"<Control><Shift>i", window_action::developer_tools},
};

// The mouse's back and forward buttons, as X11 and GDK number them.
inline constexpr unsigned k_back_button = 8;
inline constexpr unsigned k_forward_button = 9;

// Chromium's preset zoom factors: Ctrl+plus and Ctrl+minus (and Ctrl+wheel) move to the next one
// up or down, and stop at the ends; Ctrl+0 returns to 1.
inline constexpr std::array k_zoom_steps{0.25, 1.0 / 3, 0.5,  2.0 / 3, 0.75, 0.8, 0.9, 1.0, 1.1,
                                         1.25, 1.5,     1.75, 2.0,     2.5,  3.0, 4.0, 5.0};
inline constexpr double k_zoom_reset = 1.0;
inline constexpr double k_zoom_min = k_zoom_steps.front();
inline constexpr double k_zoom_max = k_zoom_steps.back();

// The step after `level` in that direction; a level between two steps (set by other means) goes
// to the nearer step on that side. A small tolerance keeps a level that is a step, up to the
// rounding of the floating-point value WebKit gives back, from counting as between steps.
constexpr double next_zoom_step(double level, bool larger) noexcept {
    constexpr double tolerance = 1e-3;
    if (larger) {
        for (double step : k_zoom_steps)
            if (step > level + tolerance) return step;
        return k_zoom_max;
    }
    for (auto it = k_zoom_steps.rbegin(); it != k_zoom_steps.rend(); ++it)
        if (*it < level - tolerance) return *it;
    return k_zoom_min;
}

static_assert(std::is_sorted(k_zoom_steps.begin(), k_zoom_steps.end()));
static_assert(next_zoom_step(1.0, true) == 1.1 && next_zoom_step(1.0, false) == 0.9);
static_assert(next_zoom_step(5.0, true) == 5.0 && next_zoom_step(0.25, false) == 0.25);
static_assert(next_zoom_step(1.05, true) == 1.1 && next_zoom_step(1.05, false) == 1.0);

}  // namespace varn::gtk
