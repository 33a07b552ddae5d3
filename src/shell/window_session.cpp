#include "window_session.hpp"

#include <utility>

#include "navigation_rule.hpp"
#include "page_message.hpp"

namespace varn::shell {

window_session::window_session(std::string start_address, navigation_callback rule, backend_kind backend,
                               now_function now)
    : m_start(std::move(start_address)),
      m_rule(rule),
      m_bounds_navigations(traits_of(backend).bounds_unprompted_navigations),
      m_now(now ? std::move(now) : now_function([] { return clock::now(); })),
      m_own_address(m_start) {}  // the window's first navigation is its own

bool window_session::allows(std::string_view address) const noexcept { return allows_navigation(address, m_rule); }

navigation_decision window_session::decide(const navigation_request& request) {
    if (m_closing) return navigation_decision::cancel;
    // The engine names the notice's document about:blank or data:, which the rule refuses: it is
    // let through while the window waits for it, and only then.
    if (request.string_document)
        return m_notice == notice_state::requested ? navigation_decision::allow : navigation_decision::cancel;
    if (!allows(request.address)) return navigation_decision::cancel;
    if (request.user_gesture) {
        m_gesture_address = std::string(request.address);
        m_bound.user_acted();
    }
    return navigation_decision::allow;
}

navigation_decision window_session::started(std::optional<navigation_id> id, std::string_view address,
                                            bool string_document, bool user_gesture) {
    if (m_closing) return navigation_decision::cancel;
    const bool notice = string_document && m_notice == notice_state::requested;
    if (notice) m_notice = notice_state::loading;
    const auto take = [address](std::optional<std::string>& expected) {
        if (!expected || *expected != address) return false;
        expected.reset();
        return true;
    };
    const bool own = take(m_own_address);
    const bool gesture = take(m_gesture_address) || user_gesture;
    if (gesture) m_bound.user_acted();
    if (m_bounds_navigations && !own && !gesture && !notice && !m_bound.admit(m_now()))
        return navigation_decision::cancel;
    m_latest = in_flight{id, std::string(address), notice, own || gesture || notice};
    return navigation_decision::allow;
}

void window_session::moved_to(std::optional<navigation_id> id, std::string_view address) {
    if (m_closing || !m_latest || !is_latest(id) || m_latest->notice) return;
    m_latest->address = std::string(address);
    if (m_gesture_address == address) {
        m_latest->asked = true;
        m_gesture_address.reset();
    }
}

navigation_decision window_session::starting(navigation_id id, const navigation_request& request) {
    if (decide(request) == navigation_decision::cancel) return navigation_decision::cancel;
    // WebView2 reports a redirect as a new NavigationStarting of the same navigation.
    if (request.redirect && m_latest && m_latest->id == id) {
        m_latest->address = std::string(request.address);
        return navigation_decision::allow;
    }
    return started(id, request.address, request.string_document, request.user_gesture);
}

// Whatever its id, a document that commits is the one the window shows from now on.
session_actions window_session::committed(std::optional<navigation_id> id, std::string_view address, bool error_page) {
    if (m_closing) return {};
    const bool notice = m_latest && m_latest->notice && is_latest(id);
    if (m_shown) m_previous = std::move(m_shown);
    m_shown.reset();
    if (notice) {
        // No document of any address: nothing ever returns to it or takes it for a page.
        m_notice = notice_state::shown;
        return {};
    }
    // A notice asked for and not started yet still comes, and replaces this document.
    if (m_notice != notice_state::requested) m_notice = notice_state::none;
    if (!error_page) m_shown = std::string(address);
    return {};
}

void window_session::moved_within(std::string_view address) {
    if (m_shown && from_shown_document(address, m_shown)) m_shown = std::string(address);
}

bool window_session::is_latest(std::optional<navigation_id> id) const noexcept {
    return !m_latest || !id || !m_latest->id || *m_latest->id == *id;
}

// The recovery or the rebuild is on its way, or waits for the user: each loads the page itself.
bool window_session::brings_page_back() const noexcept {
    return m_recovery_pending || m_recovery_held || m_rebuild_pending || m_rebuilding;
}

bool window_session::waits_for_own_load() const noexcept {
    return m_notice != notice_state::none || brings_page_back();
}

session_actions window_session::completed(std::optional<navigation_id> id, load_outcome outcome) {
    if (m_closing || !is_latest(id)) return {};  // overtaken: the navigation after it decides
    // A load that ends with nothing in flight loaded nothing: an engine that reports a failed
    // load's end twice (WebKitGTK: load-failed, then FINISHED).
    if (!m_latest && outcome == load_outcome::loaded) return {};
    const std::optional<in_flight> finished = std::exchange(m_latest, std::nullopt);
    session_actions out;
    if (finished && finished->notice) {
        if (outcome != load_outcome::loaded && m_notice == notice_state::loading) m_notice = notice_state::none;
        return out;
    }
    const std::string address = finished ? finished->address : std::string();
    switch (outcome) {
        case load_outcome::loaded:
            // A page of an allowed host ends a row of failed tries.
            if (m_shown && allows(*m_shown)) {
                m_retry_delays.reset();
                stop(out, session_timer::retry, m_retry_pending);
            }
            break;
        case load_outcome::authentication:
            // The engine asks the user for credentials; a try of the window's own would end that.
            stop(out, session_timer::retry, m_retry_pending);
            break;
        case load_outcome::http_page:
            // The server's own page stays as it sent it.
            if (m_shown) {
                stop(out, session_timer::retry, m_retry_pending);
                break;
            }
            [[fallthrough]];
        case load_outcome::cancelled:
        case load_outcome::download:
            if (!m_shown && !waits_for_own_load())
                show_notice(out, address);
            else if (m_notice == notice_state::shown)
                schedule_retry(out);  // the notice keeps trying, whatever replaced a try
            break;
        case load_outcome::network_failure:
        case load_outcome::tls_failure:
            // What neither the window nor the user asked for leaves the page shown, as a refusal
            // does: a frame that keeps sending the window somewhere it cannot reach would keep it
            // cycling between the notice and the page.
            if (finished && !finished->asked && m_shown && allows(*m_shown) && m_notice == notice_state::none) break;
            show_notice(out, address);
            break;
        case load_outcome::refused_after_leaving:
            // The engine left the page for an empty document under the refused address; the
            // window goes back, but only a few times in a short while (return_bound).
            m_shown.reset();
            if (m_previous && allows(*m_previous) && m_returns.may_return(m_now()))
                load_own(out, session_action::kind::return_to, *m_previous);
            else
                show_notice(out, address);
            break;
    }
    return out;
}

std::string window_session::recovery_address() const {
    if (m_shown) return allows(*m_shown) ? *m_shown : m_start;
    if (m_latest && !m_latest->notice && allows(m_latest->address)) return m_latest->address;
    return m_start;
}

session_actions window_session::page_process_ended(bool out_of_memory) {
    if (m_closing) return {};
    session_actions out{session_action::of(session_action::kind::documents_gone)};
    if (brings_page_back()) {
        m_shown.reset();
        return out;
    }
    m_recovery_address = recovery_address();
    m_shown.reset();
    m_latest.reset();
    // The recovery tries the address itself; while it waits the window shows the notice, not the
    // engine's picture of the page that ended. A reload at once needs none.
    stop(out, session_timer::retry, m_retry_pending);
    if (out_of_memory) {
        const auto now = m_now();
        if (m_memory_ends > 0 && now - m_last_memory_end > k_memory_row) m_memory_ends = 0;
        m_last_memory_end = now;
        if (++m_memory_ends >= k_memory_ends) {
            m_recovery_held = true;
            show_notice(out, m_recovery_address);
            return out;
        }
    }
    const auto delay = m_recovery_delays.next(m_now());
    out.push_back(session_action::start(session_timer::recovery, delay));
    m_recovery_pending = true;
    if (delay.count() > 0) show_notice(out, m_recovery_address);
    return out;
}

session_actions window_session::engine_ended() {
    if (m_closing) return {};
    session_actions out{session_action::of(session_action::kind::documents_gone)};
    if (!m_rebuild_pending && !m_rebuilding) m_recovery_address = recovery_address();
    m_shown.reset();
    m_latest.reset();
    m_notice = notice_state::none;  // it was the engine's document, gone with it
    stop(out, session_timer::retry, m_retry_pending);
    stop(out, session_timer::recovery, m_recovery_pending);
    m_recovery_held = false;
    if (m_rebuild_pending || m_rebuilding) return out;
    const auto delay = m_rebuild_delays.next(m_now());
    out.push_back(session_action::start(session_timer::rebuild, delay));
    m_rebuild_pending = true;
    return out;
}

session_actions window_session::engine_rebuilt(bool succeeded) {
    m_rebuilding = false;
    if (m_closing) return {};
    session_actions out;
    if (!succeeded) {
        const auto delay = m_rebuild_delays.next(m_now());
        out.push_back(session_action::start(session_timer::rebuild, delay));
        m_rebuild_pending = true;
        return out;
    }
    load_own(out, session_action::kind::load, m_recovery_address);
    return out;
}

session_actions window_session::timer_fired(session_timer timer) {
    if (m_closing) return {};
    session_actions out;
    switch (timer) {
        case session_timer::retry:
            if (!std::exchange(m_retry_pending, false)) break;
            retry_now(out);
            break;
        case session_timer::recovery:
            if (!std::exchange(m_recovery_pending, false)) break;
            recover_now(out);
            break;
        case session_timer::rebuild:
            if (!std::exchange(m_rebuild_pending, false)) break;
            m_rebuilding = true;
            out.push_back(session_action::of(session_action::kind::rebuild));
            break;
        case session_timer::key: {
            const auto key = std::exchange(m_pending_key, std::nullopt);
            if (!key || m_rebuild_pending || m_rebuilding) break;
            // Reload where the window shows no page of its own: the recovery or the try now.
            if (m_recovery_held) {
                m_recovery_held = false;
                m_memory_ends = 0;
                recover_now(out);
            } else if (m_recovery_pending) {
                stop(out, session_timer::recovery, m_recovery_pending);
                recover_now(out);
            } else if (m_notice != notice_state::none || m_retry_pending) {
                stop(out, session_timer::retry, m_retry_pending);
                retry_now(out);
            } else {
                m_own_address = m_shown;
                session_action reload = session_action::of(session_action::kind::reload);
                reload.bypass_cache = *key == window_key::reload_bypassing_cache;
                out.push_back(reload);
            }
            break;
        }
    }
    return out;
}

key_answer window_session::key(window_key key, bool repeat) {
    key_answer answer;
    answer.handled = true;
    if (m_closing) return answer;
    m_bound.user_acted();
    // A key held down acts once; its action waits until the engine's key event has returned.
    if (repeat || m_pending_key) return answer;
    m_pending_key = key;
    answer.actions.push_back(session_action::start(session_timer::key, std::chrono::milliseconds(0)));
    return answer;
}

session_actions window_session::network_back() {
    if (m_closing || !m_retry_pending) return {};
    session_actions out;
    stop(out, session_timer::retry, m_retry_pending);
    retry_now(out);
    return out;
}

session_actions window_session::close_requested() {
    if (m_closing) return {};
    m_closing = true;
    session_actions out;
    stop(out, session_timer::retry, m_retry_pending);
    stop(out, session_timer::recovery, m_recovery_pending);
    stop(out, session_timer::rebuild, m_rebuild_pending);
    bool key = m_pending_key.has_value();
    stop(out, session_timer::key, key);
    m_pending_key.reset();
    return out;
}

void window_session::show_notice(session_actions& out, std::string_view failing_address) {
    if (m_notice != notice_state::requested) {
        const std::string filed = allows(failing_address) ? std::string(failing_address) : m_start;
        out.push_back(session_action::of(session_action::kind::show_notice, filed));
        m_notice = notice_state::requested;
    }
    schedule_retry(out);
}

// The recovery and the rebuild try an address themselves.
void window_session::schedule_retry(session_actions& out) {
    if (m_retry_pending || brings_page_back()) return;
    const auto delay = m_retry_delays.next(m_now());
    out.push_back(session_action::start(session_timer::retry, delay));
    m_retry_pending = true;
}

void window_session::stop(session_actions& out, session_timer timer, bool& pending) {
    if (!std::exchange(pending, false)) return;
    out.push_back(session_action::stop(timer));
}

// The window's own navigation is never one to hold back; a notice asked for and not started yet
// is no longer wanted.
void window_session::load_own(session_actions& out, session_action::kind kind, std::string address) {
    m_bound.user_acted();
    if (m_notice == notice_state::requested) m_notice = notice_state::none;
    m_own_address = address;
    out.push_back(session_action::of(kind, std::move(address)));
}

void window_session::retry_now(session_actions& out) { load_own(out, session_action::kind::load, m_start); }

void window_session::recover_now(session_actions& out) {
    load_own(out, session_action::kind::load, m_recovery_address);
}

}  // namespace varn::shell
