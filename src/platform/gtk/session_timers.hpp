// The timers of a window's session (window_session.hpp) as GLib timeouts on the window's main
// loop: one at most per kind, a new start replacing the running one, and each one that fires
// handing its kind back to the window, which asks the session what follows. The window owns this
// object; every timeout still pending goes with it.
#pragma once

#include <glib.h>

#include <array>
#include <chrono>

#include "window_session.hpp"

namespace varn::gtk {

class gtk_window;

class session_timers {
public:
    explicit session_timers(gtk_window& window) noexcept;
    ~session_timers();
    session_timers(const session_timers&) = delete;
    session_timers& operator=(const session_timers&) = delete;

    void start(shell::session_timer timer, std::chrono::milliseconds delay) noexcept;
    void stop(shell::session_timer timer) noexcept;

private:
    // What a timeout knows when it fires: its owner and its kind.
    struct slot {
        session_timers* owner = nullptr;
        shell::session_timer timer = shell::session_timer::retry;
        guint source = 0;
    };
    static gboolean on_fire(gpointer slot) noexcept;

    gtk_window& m_window;
    std::array<slot, 4> m_slots;  // one per kind of session_timer
};

}  // namespace varn::gtk
