// The page commands that wait in one window for their turn. A command runs on the window's thread
// and may take up to its time bound (the device agent's exchange), so calls that arrive meanwhile
// must not each cost the window that bound again, nor pile up without end:
//
//   - at most k_max_calls_waiting calls wait in a window, whatever documents and frames sent them;
//     a further call is refused at once, with the text the page's bridge uses for calls beyond
//     the channel's limits;
//   - a call whose document is gone (its frame removed, or the frame or window moved on to
//     another document) is let go unanswered, without running its command;
//   - when a call fails after running for its whole time bound, the calls of that command get the
//     same answer without running it again for a short pause (k_pause_schedule: 2 seconds, growing
//     while the command keeps running out of time): the agent that has just not answered within
//     the bound would not answer them either, and a page that calls again at once would otherwise
//     hold the window for the whole bound, over and over. The first call after the pause runs the
//     command again; one that does not run out of time ends the row;
//   - once the window is closing, nothing runs any more.
//
// The backend takes each call in as it arrives and runs one per turn of its event loop, so that
// the window's own events (a close request above all) are handled between two commands. A backend
// may run a call at once, in the event that brought it, while the window is idle: nothing waits
// and no command has held the window for long since its event loop last came round to the queue
// (a backend whose events come in a fixed order of their own, as WebView2's do, keeps each quick
// answer within the event that asked). The queue itself is pure: it keeps the backend's calls
// (Call, movable) and decides; the backend measures how long a command ran and tells which
// documents are gone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backoff.hpp"
#include "shell.hpp"

namespace varn::shell {

// Calls that may wait in one window at once: a document's own share (k_max_calls_in_flight) and as
// much again for the rest of the window's documents and frames.
inline constexpr std::size_t k_max_calls_waiting = 64;

// A command that ran this long has held the window: the window's own events go first before the
// next command runs.
inline constexpr std::chrono::milliseconds k_long_command{500};

// How long a command that ran out of its time bound is answered with its sentence without
// running: 2 seconds, then doubling up to half a minute while it keeps running out of time; a
// minute without a time-out starts a new row.
inline constexpr backoff_schedule k_pause_schedule{
    .first_at_once = false,
    .first = std::chrono::seconds(2),
    .longest = std::chrono::seconds(30),
    .row_ends = std::chrono::minutes(1),
};

template <class Call>
class call_queue {
public:
    enum class admission : std::uint8_t { queued, full, closing };

    // What the backend does with the call whose turn has come.
    struct turn {
        enum class kind : std::uint8_t {
            run,     // run the command and answer with its result
            answer,  // answer with `answer`, without running the command
        };
        kind what = kind::run;
        Call call;
        std::string command;
        command_result answer;
    };

    using clock = std::chrono::steady_clock;
    using now_function = std::function<clock::time_point()>;

    // time_bound: how long a command runs at most; a failure that took that long is shared with
    // the calls of its command for a pause. nullopt: no command has a bound, nothing is shared.
    explicit call_queue(std::optional<std::chrono::nanoseconds> time_bound, std::size_t capacity = k_max_calls_waiting,
                        now_function now = {})
        : m_time_bound(time_bound),
          m_capacity(capacity),
          m_now(now ? std::move(now) : now_function([] { return clock::now(); })) {}

    // Takes a call in, or says why not: the window is full (the backend refuses the call) or
    // closing (the backend lets it go).
    [[nodiscard]] admission admit(Call call, std::uint64_t document, std::string command) {
        if (m_closing) return admission::closing;
        if (m_waiting.size() >= m_capacity) return admission::full;
        m_waiting.push_back(entry{std::move(call), document, std::move(command), std::nullopt});
        return admission::queued;
    }

    // The calls of a document that is gone, taken out; the backend lets them go unanswered.
    [[nodiscard]] std::vector<Call> document_gone(std::uint64_t document) {
        return take_if([document](const entry& e) { return e.document == document; });
    }

    // Every waiting call taken out: the window's documents are all gone (its page process ended).
    [[nodiscard]] std::vector<Call> every_document_gone() {
        return take_if([](const entry&) { return true; });
    }

    // The next call whose turn has come; nullopt when none waits or the window is closing.
    [[nodiscard]] std::optional<turn> next() {
        if (m_closing) return std::nullopt;
        if (m_waiting.empty()) {
            // The event loop has come round to an empty queue: the window is idle again.
            m_held = false;
            return std::nullopt;
        }
        if (m_verdict && m_now() >= m_verdict->until) m_verdict.reset();
        if (m_verdict) {
            // Within the pause after a command ran out of time, its calls share its answer.
            for (entry& e : m_waiting)
                if (!e.answer && e.command == m_verdict->command) e.answer = m_verdict->answer;
        }
        entry front = std::move(m_waiting.front());
        m_waiting.pop_front();
        if (front.answer)
            return turn{turn::kind::answer, std::move(front.call), std::move(front.command), std::move(*front.answer)};
        return turn{turn::kind::run, std::move(front.call), std::move(front.command), command_result{}};
    }

    // What the command of a `run` turn answered and how long it ran.
    void finished(std::string_view command, const command_result& result, std::chrono::nanoseconds took) {
        if (!result && m_time_bound && took >= *m_time_bound) {
            const auto now = m_now();
            m_verdict = verdict{std::string(command), result, now + m_pauses.next(now)};
        } else if (!m_verdict || m_verdict->command == command) {
            // The command answered within its bound: its next time-out starts a new row.
            m_verdict.reset();
            m_pauses.reset();
        }
        if (took >= k_long_command) m_held = true;
    }

    // The window is closing: nothing runs from now on. The waiting calls are taken out; the
    // backend lets them go with the window.
    [[nodiscard]] std::vector<Call> close() {
        m_closing = true;
        m_verdict.reset();
        return every_document_gone();
    }

    [[nodiscard]] bool closing() const noexcept { return m_closing; }
    // Whether a call that arrives now may run at once (see above).
    [[nodiscard]] bool idle() const noexcept { return !m_closing && m_waiting.empty() && !m_held; }
    // Whether a command has held the window since the event loop last found the queue empty.
    [[nodiscard]] bool held() const noexcept { return m_held; }
    [[nodiscard]] bool empty() const noexcept { return m_waiting.empty(); }
    [[nodiscard]] std::size_t size() const noexcept { return m_waiting.size(); }

private:
    struct entry {
        Call call;
        std::uint64_t document = 0;
        std::string command;
        std::optional<command_result> answer;  // set when the call shares an earlier call's answer
    };

    template <class Predicate>
    std::vector<Call> take_if(Predicate predicate) {
        std::vector<Call> taken;
        std::deque<entry> kept;
        for (entry& e : m_waiting) {
            if (predicate(e))
                taken.push_back(std::move(e.call));
            else
                kept.push_back(std::move(e));
        }
        m_waiting = std::move(kept);
        return taken;
    }

    // The answer of the last command that ran out of its time bound, shared until `until`.
    struct verdict {
        std::string command;
        command_result answer;
        clock::time_point until;
    };

    std::optional<std::chrono::nanoseconds> m_time_bound;
    std::size_t m_capacity;
    now_function m_now;
    std::deque<entry> m_waiting;
    std::optional<verdict> m_verdict;
    backoff<k_pause_schedule> m_pauses;
    bool m_closing = false;
    bool m_held = false;
};

}  // namespace varn::shell
