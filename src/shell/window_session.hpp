// Everything a window knows about its life, in one place for both backends: the document it shows
// (as committed, never the target of a navigation still on its way), the top-level navigation in
// flight by its id, the shell's notice, the tries of the window's own address and their delays,
// the reload after an ended page process, the rebuild after the whole engine ended, the refused
// redirects' returns and the bound on navigations the user did not start.
//
// A backend turns its engine's events into the session's events and applies the actions the
// session answers (load an address, show the notice, start or stop a timer, rebuild the engine);
// it keeps no flag of its own about any of this. The session is pure: it calls nothing of the
// backend's, reads the time through its clock, and is tested by tables of event sequences, one
// row per documented order of each engine.
//
// The rules:
//   - A navigation the rule refuses is cancelled and the page shown stays.
//   - Only the latest top-level navigation decides anything; one that another overtook completes
//     (cancelled, or failed) without effect.
//   - The notice stands in for the latest navigation that failed without a page of the server's
//     (no network, a refused certificate), where the window or the user started it, and for a
//     window that shows no document at all; a failed navigation that neither started (a frame
//     setting top.location, say) leaves a page of an allowed host as a refusal does. A
//     page the server sent with an error status, a request for credentials, a download and a
//     cancelled navigation leave the page shown as it is.
//   - While the notice shows, the window's own address is tried again after growing delays, at
//     once when the network comes back, and at once on the user's reload key; a page of an
//     allowed host that loads ends the row.
//   - An ended page process takes its document with it: the page comes back (the shown address
//     if the rule allows it, else the start address) at once the first time, then after growing
//     delays with the notice meanwhile. A page that keeps exhausting its process's memory gains
//     nothing by coming back: after k_memory_ends such ends in a row the notice stays, with no
//     try, until the user reloads. An ended engine is rebuilt on the same growing delays.
//   - A key held down acts once, and never inside the engine's key event.
//   - Once the window is closing, nothing happens any more.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend_traits.hpp"
#include "navigation_bound.hpp"
#include "page_retry.hpp"
#include "recovery_backoff.hpp"
#include "shell.hpp"

namespace varn::shell {

// The id of a top-level navigation, as the engine numbers them (WebView2's NavigationId, which a
// redirect keeps). An engine without ids passes none: its events are then those of the
// navigation in flight.
using navigation_id = std::uint64_t;

// How a top-level navigation ended.
enum class load_outcome : std::uint8_t {
    loaded,                 // the document loaded to its end
    network_failure,        // no connection, no answer, a reset: no page of the server's
    tls_failure,            // the server's certificate was refused
    http_page,              // the server answered with an error status and a page of its own, shown
    authentication,         // the server or a proxy asked for credentials, and the engine asks the user
    cancelled,              // stopped, replaced by another navigation, or refused by the rule
    download,               // it became a download; the page before it stays
    refused_after_leaving,  // a redirect the engine refused only after it had left the page shown
};

// The timers a window runs for its session; the backend starts one per kind at most.
enum class session_timer : std::uint8_t {
    retry,     // the next try of the window's own address while the notice shows
    recovery,  // the reload after the page process ended
    rebuild,   // the engine made anew after it ended
    key,       // a key's action, after the engine's key event has returned
};

struct session_action {
    enum class kind : std::uint8_t {
        show_notice,     // the notice in place of the page, filed under `address` where the engine files it
        load,            // the window's own navigation to `address`
        return_to,       // back to `address`, the page shown before: from the history if it is there
        reload,          // the page shown, loaded again (`bypass_cache`)
        start_timer,     // `timer` after `delay`; a running timer of that kind is replaced
        stop_timer,      // `timer`
        rebuild,         // the engine ended: make it anew on the same window
        documents_gone,  // every document of the window is gone, and the page calls they made
    };
    kind what = kind::load;
    std::string address;
    session_timer timer = session_timer::retry;
    std::chrono::milliseconds delay{0};
    bool bypass_cache = false;
    friend bool operator==(const session_action&, const session_action&) = default;

    [[nodiscard]] static session_action of(kind what, std::string address = {}) {
        session_action a;
        a.what = what;
        a.address = std::move(address);
        return a;
    }
    [[nodiscard]] static session_action start(session_timer timer, std::chrono::milliseconds delay) {
        session_action a = of(kind::start_timer);
        a.timer = timer;
        a.delay = delay;
        return a;
    }
    [[nodiscard]] static session_action stop(session_timer timer) {
        session_action a = of(kind::stop_timer);
        a.timer = timer;
        return a;
    }
};
using session_actions = std::vector<session_action>;

// A navigation the engine asks about: of the top-level document or a frame's alike.
struct navigation_request {
    std::string_view address;
    bool user_gesture = false;
    bool redirect = false;
    // A document the window made from a string: on WebView2 the notice's own NavigateToString,
    // which the engine names about:blank or data:.
    bool string_document = false;
};

enum class window_key : std::uint8_t { reload, reload_bypassing_cache };

struct key_answer {
    bool handled = false;  // the engine must not act on the key itself
    session_actions actions;
};

class window_session {
public:
    using clock = std::chrono::steady_clock;
    using now_function = std::function<clock::time_point()>;

    // start_address: the window's own address; rule: the window's navigation callback.
    window_session(std::string start_address, navigation_callback rule, backend_kind backend = k_backend,
                   now_function now = {});

    // ---- What the engine reports ----------------------------------------------------------

    // Whether a navigation may go ahead by the rule: for the engine's decision about any
    // navigation, of the top-level document or a frame's.
    [[nodiscard]] navigation_decision decide(const navigation_request& request);
    // A top-level navigation started, after decide() let it through; user_gesture where the engine
    // tells it of the top-level navigation itself (WebView2's IsUserInitiated). Cancel where the
    // window bounds the top-level loads the user did not start (backend_traits.hpp) and this one
    // is over the bound: the backend stops it. A frame's loads are never held back.
    [[nodiscard]] navigation_decision started(std::optional<navigation_id> id, std::string_view address,
                                              bool string_document = false, bool user_gesture = false);
    // The engine names the top-level navigation in flight anew: the same navigation, its address
    // now known (WebKitGTK names a load the page started only after reporting its start) or
    // redirected.
    void moved_to(std::optional<navigation_id> id, std::string_view address);
    // decide() and, when allowed, started(): an engine that reports both at once (WebView2).
    [[nodiscard]] navigation_decision starting(navigation_id id, const navigation_request& request);
    // The top-level navigation's document replaced the one shown: the engine's own error page,
    // or a document at `address`.
    session_actions committed(std::optional<navigation_id> id, std::string_view address, bool error_page);
    // The document shown moved within itself (a fragment, the history API): same document, and
    // so the same origin, whatever the engine reads as its address now.
    void moved_within(std::string_view address);
    session_actions completed(std::optional<navigation_id> id, load_outcome outcome);
    // out_of_memory: the engine ended the process for the memory it took.
    session_actions page_process_ended(bool out_of_memory = false);
    // The ends for memory in a row after which the window waits for the user, and how long
    // without one starts a new row.
    static constexpr unsigned k_memory_ends = 3;
    static constexpr std::chrono::minutes k_memory_row{5};
    session_actions engine_ended();
    // The backend made the engine anew after a rebuild action, or could not.
    session_actions engine_rebuilt(bool succeeded);
    session_actions timer_fired(session_timer timer);
    key_answer key(window_key key, bool repeat);
    session_actions network_back();
    // The user acted in the window (a key or button of the window's own).
    void user_acted() noexcept { m_bound.user_acted(); }
    session_actions close_requested();

    // ---- What the window shows --------------------------------------------------------------

    // The address of the document shown, as committed; none before the first, for the notice,
    // the engine's error page, and after the page process or the engine ended.
    [[nodiscard]] const std::optional<std::string>& shown_address() const noexcept { return m_shown; }
    [[nodiscard]] bool shows_notice() const noexcept { return m_notice == notice_state::shown; }
    // Whether the window has asked for the notice and the engine has not started it yet.
    [[nodiscard]] bool notice_requested() const noexcept { return m_notice == notice_state::requested; }
    [[nodiscard]] bool closing() const noexcept { return m_closing; }
    [[nodiscard]] bool allows(std::string_view address) const noexcept;
    [[nodiscard]] const std::string& start_address() const noexcept { return m_start; }

private:
    enum class notice_state : std::uint8_t { none, requested, loading, shown };
    struct in_flight {
        std::optional<navigation_id> id;
        std::string address;
        bool notice = false;
        bool asked = false;  // the window's own navigation, or one the user started
    };

    [[nodiscard]] bool is_latest(std::optional<navigation_id> id) const noexcept;
    [[nodiscard]] bool waits_for_own_load() const noexcept;
    [[nodiscard]] bool brings_page_back() const noexcept;
    void show_notice(session_actions& out, std::string_view failing_address);
    void schedule_retry(session_actions& out);
    void stop(session_actions& out, session_timer timer, bool& pending);
    void load_own(session_actions& out, session_action::kind kind, std::string address);
    void retry_now(session_actions& out);
    void recover_now(session_actions& out);
    [[nodiscard]] std::string recovery_address() const;

    std::string m_start;
    navigation_callback m_rule;
    bool m_bounds_navigations;
    now_function m_now;

    std::optional<std::string> m_shown;
    std::optional<std::string> m_previous;  // the document shown before, for a refused redirect's return
    std::optional<in_flight> m_latest;      // the latest top-level navigation, until it completes
    // The address of the window's own navigation asked for and not started yet, and of the last
    // navigation decided with a user's gesture (an engine that asks about frames and the top-level
    // document alike, WebKitGTK, says no more).
    std::optional<std::string> m_own_address;
    std::optional<std::string> m_gesture_address;
    notice_state m_notice = notice_state::none;

    bool m_retry_pending = false;
    retry_delays m_retry_delays;
    bool m_recovery_pending = false;
    bool m_recovery_held = false;  // the page kept exhausting its memory: the user reloads it
    unsigned m_memory_ends = 0;
    clock::time_point m_last_memory_end{};
    std::string m_recovery_address;
    recovery_backoff m_recovery_delays;
    bool m_rebuild_pending = false;
    bool m_rebuilding = false;
    recovery_backoff m_rebuild_delays;
    std::optional<window_key> m_pending_key;
    return_bound m_returns;
    navigation_bound m_bound;
    bool m_closing = false;
};

}  // namespace varn::shell
