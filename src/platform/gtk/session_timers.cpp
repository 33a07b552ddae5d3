#include "session_timers.hpp"

#include <algorithm>
#include <cstddef>
#include <initializer_list>

#include "gtk_window.hpp"

namespace varn::gtk {

namespace {

// The slot of each kind. A kind the session adds is a case this switch misses, which the build's
// warnings stop, so that no kind ever goes without a timeout of its own.
constexpr std::size_t index_of(shell::session_timer timer) noexcept {
    switch (timer) {
        case shell::session_timer::retry: return 0;
        case shell::session_timer::recovery: return 1;
        case shell::session_timer::rebuild: return 2;
        case shell::session_timer::key: return 3;
    }
    return 0;
}

}  // namespace

session_timers::session_timers(gtk_window& window) noexcept : m_window(window) {
    for (const auto timer : {shell::session_timer::retry, shell::session_timer::recovery, shell::session_timer::rebuild,
                             shell::session_timer::key}) {
        m_slots[index_of(timer)].owner = this;
        m_slots[index_of(timer)].timer = timer;
    }
}

session_timers::~session_timers() {
    for (const auto& each : m_slots)
        if (each.source) g_source_remove(each.source);
}

void session_timers::start(shell::session_timer timer, std::chrono::milliseconds delay) noexcept {
    slot* s = &m_slots[index_of(timer)];
    if (s->source) g_source_remove(s->source);
    const auto ms = std::clamp<std::chrono::milliseconds::rep>(delay.count(), 0, G_MAXINT);
    s->source = g_timeout_add(static_cast<guint>(ms), on_fire, s);
}

void session_timers::stop(shell::session_timer timer) noexcept {
    slot* s = &m_slots[index_of(timer)];
    if (!s->source) return;
    g_source_remove(s->source);
    s->source = 0;
}

// The timeout is over before the window hears of it, so that the window may start the same kind
// again from what the session answers.
gboolean session_timers::on_fire(gpointer data) noexcept {
    auto* s = static_cast<slot*>(data);
    s->source = 0;
    s->owner->m_window.timer_fired(s->timer);
    return G_SOURCE_REMOVE;
}

}  // namespace varn::gtk
