// The window's session by tables of event sequences: each row is one order in which an engine
// reports a piece of ordinary use, with where that order is documented, and what the window must
// do at each step. WebView2 rows carry the engine's navigation ids; WebKitGTK rows carry none
// (WebKit reports one main-frame load at a time, and its signals are that load's).
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "row_name.hpp"
#include "url.hpp"
#include "window_session.hpp"

namespace varn::shell {
namespace {

using namespace std::chrono_literals;

// The address every session in the table starts from. A notice for a window that has shown no page
// names it, and it is where recovery goes when the page that was shown is one the rule refuses.
const std::string k_qelo = "https://qelo-dev.example/";
const std::string k_page = "https://qelo-dev.example/app/page?x=1";
const std::string k_file = "https://qelo-dev.example/files/report.pdf";
// On the rule's second host, so a row can leave the first site without being refused. A row that
// needs a refusal uses another host or plain http instead.
const std::string k_signin = "https://login.microsoftonline.com/common/oauth2";

// The window's rule as the program has it: https, no credentials or port, one of a few hosts.
navigation_decision test_rule(const url::url_record& address) noexcept {
    const bool allowed = address.scheme == "https" && address.username.empty() && address.password.empty() &&
                         !address.port &&
                         (address.host == "qelo-dev.example" || address.host == "login.microsoftonline.com");
    return allowed ? navigation_decision::allow : navigation_decision::cancel;
}

// One flat struct serves every kind. play() reads just the members that belong to the kind and the
// rest keep their defaults, so a new member needs a default that leaves the existing rows as they
// are.
struct event {
    enum class kind {
        start,       // a top-level navigation asks and, when allowed, starts
        notice,      // the notice's own navigation (WebView2: about:blank from NavigateToString)
        commit,      // its document replaces the one shown
        error_page,  // the engine's own error page commits
        within,      // the shown document moves within itself
        moved,       // the engine names the navigation in flight anew
        complete,    // the navigation ends with `outcome`
        crash,       // the page process ends (`flag`: for the memory it took)
        engine,      // the whole engine ends
        rebuilt,     // the backend made the engine anew (`ok`)
        fire,        // a timer of the session's fires
        key,         // a reload key, `repeat` for an auto-repeat
        network,     // the network came back
        close,       // the user closes the window
        wait,        // time passes
    };
    // A default event is a wait of zero milliseconds, which changes nothing when played.
    kind what = kind::wait;
    // For a start, having an id also chooses the path in play(): with one the session is told
    // through starting(), without one through decide() and then started(). A WebView2 row that
    // leaves it out would exercise the WebKitGTK path.
    std::optional<navigation_id> id;
    std::string address;
    load_outcome outcome = load_outcome::loaded;
    bool flag = false;  // start: a user gesture; rebuilt: succeeded; key: a repeat
    session_timer timer = session_timer::retry;
    std::chrono::milliseconds time{0};
    // start, WebKitGTK: the address the engine names at the load's start, when not yet its own.
    std::string started_as;
};

using id = std::optional<navigation_id>;
// The other builders go through this one and then set the one or two members their kind needs. In
// the rows, "{}" in the id's place means no id.
event make(event::kind what, id n = {}, std::string address = {}) {
    event e;
    e.what = what;
    e.id = n;
    e.address = std::move(address);
    return e;
}
event start(id n, std::string address, bool gesture = false) {
    event e = make(event::kind::start, n, std::move(address));
    e.flag = gesture;
    return e;
}
// WebKitGTK's load the page started: decided under its address, started under the page's.
event start_named_later(std::string address, std::string started_as, bool gesture) {
    // The gesture has no default here because it decides the result: the same failed load shows
    // the notice when the user asked for it and leaves the page alone when not.
    event e = start({}, std::move(address), gesture);
    e.started_as = std::move(started_as);
    return e;
}
// Only the start of the notice's load. Its commit and completion are separate events, and under
// WebKitGTK the rows commit it under the address the notice stands for, not under about:blank.
event notice_load(id n) { return make(event::kind::notice, n, "about:blank"); }
event commit(id n, std::string address) { return make(event::kind::commit, n, std::move(address)); }
// Carries no address, because play() reports the commit with an empty one and the error flag set.
event error_page(id n) { return make(event::kind::error_page, n); }
event within(std::string address) { return make(event::kind::within, {}, std::move(address)); }
event moved(id n, std::string address) { return make(event::kind::moved, n, std::move(address)); }
event complete(id n, load_outcome outcome) {
    event e = make(event::kind::complete, n);
    e.outcome = outcome;
    return e;
}
event fire(session_timer timer) {
    event e = make(event::kind::fire);
    e.timer = timer;
    return e;
}
event key(bool repeat = false) {
    event e = make(event::kind::key);
    e.flag = repeat;
    return e;
}
event rebuilt(bool ok) {
    event e = make(event::kind::rebuilt);
    e.flag = ok;
    return e;
}
event wait(std::chrono::milliseconds time) {
    event e = make(event::kind::wait);
    e.time = time;
    return e;
}
const event crash = make(event::kind::crash);
event out_of_memory() {
    event e = make(event::kind::crash);
    e.flag = true;
    return e;
}
const event engine_end = make(event::kind::engine);
const event network_back_event = make(event::kind::network);
const event close = make(event::kind::close);

// A loaded page, as both engines report one.
std::vector<event> loaded(id n, const std::string& address) {
    // The start has no user gesture. The three events share one id, so a row that goes on
    // afterwards must give its next WebView2 navigation a new one.
    return {start(n, address), commit(n, address), complete(n, load_outcome::loaded)};
}
// The window's first try fails without a page, and the notice shows (WebView2's numbering).
std::vector<event> notice_at_start() {
    // Uses ids 1 and 2, so rows that continue from here number their navigations from 3.
    // Navigation 1 completes without a commit, which is why no page is shown when it fails. The
    // actions this sequence must cause are in k_notice_lines, and the two have to change together.
    return {start(1, k_qelo), complete(1, load_outcome::network_failure), notice_load(2), commit(2, "about:blank"),
            complete(2, load_outcome::loaded)};
}
// Lets a row read as a common beginning plus what follows. The left side is a copy, so adding a
// list to itself is defined, which inserting a vector's own range into it would not be.
std::vector<event> operator+(std::vector<event> a, const std::vector<event>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// There is no default label, so a compiler that checks switches over enumerations can point here
// when session_timer gains a value.
const char* timer_name(session_timer t) {
    switch (t) {
        case session_timer::retry: return "retry";
        case session_timer::recovery: return "recovery";
        case session_timer::rebuild: return "rebuild";
        case session_timer::key: return "key";
    }
    return "?";
}

// What the window did, one line per action (and per refused navigation), for readable rows.
std::string describe(const session_action& a) {
    // The rows compare these texts exactly, so changing a word here means changing each expected
    // line that uses it. A notice line names the address the notice is about, not that of the
    // notice's own document.
    switch (a.what) {
        case session_action::kind::show_notice: return "notice " + a.address;
        case session_action::kind::load: return "load " + a.address;
        case session_action::kind::return_to: return "return " + a.address;
        case session_action::kind::reload: return a.bypass_cache ? "reload bypassing" : "reload";
        // The delay is written as a bare count: a retry one second away reads "timer retry 1000",
        // and a recovery to be run at once reads "timer recovery 0".
        case session_action::kind::start_timer:
            return std::string("timer ") + timer_name(a.timer) + " " + std::to_string(a.delay.count());
        case session_action::kind::stop_timer: return std::string("stop ") + timer_name(a.timer);
        case session_action::kind::rebuild: return "rebuild";
        case session_action::kind::documents_gone: return "documents gone";
    }
    return "?";
}

// The members are filled by position, so a new one belongs at the end with a default; otherwise
// the existing rows would shift or fail to compile.
struct row {
    const char* name;
    const char* source;  // where the engine documents this order
    backend_kind backend;
    std::vector<event> events;
    // The complete list in order, not a selection: an action the session takes beyond these fails
    // the row. An empty list says that the window must do nothing.
    std::vector<std::string> expected;
    // Empty means that no page is shown, which holds for the notice, for a blank error page and
    // after the page process has ended.
    std::optional<std::string> shown;  // at the end
    bool shows_notice = false;
};

// A failing row is named, not dumped.
void PrintTo(const row& r, std::ostream* out) { *out << r.name; }

// Holds what a row states about its result, in the same types, so the test can compare member by
// member.
struct played {
    std::vector<std::string> lines;
    std::optional<std::string> shown;
    bool shows_notice = false;
};

// Feeds the events to a fresh session and writes down what it asks for, without carrying any of it
// out. A "load" line starts no navigation and a "timer" line fires nothing; the row must supply
// the start or fire event that would follow. That is also how a row can fire a timer the session
// has already stopped, as the close rows do.
played play(const row& r) {
    auto now = window_session::clock::time_point{} + 1h;
    // The session reads the time through a reference to `now`, so `now` must be declared first and
    // outlive it. Nothing loads by itself here: the row's first start event stands for the
    // window's first navigation.
    window_session session(k_qelo, test_rule, r.backend, [&now] { return now; });
    played out;
    const auto take = [&out](const session_actions& actions) {
        for (const auto& a : actions) out.lines.push_back(describe(a));
    };
    for (const event& e : r.events) {
        switch (e.what) {
            case event::kind::start:
            case event::kind::notice: {
                // Notices and ordinary starts share this path and differ in string_document. That
                // flag does not by itself let about:blank through: after a loaded page, with no
                // notice asked for, the same request must be cancelled.
                const navigation_request request{
                    .address = e.address, .user_gesture = e.flag, .string_document = e.what == event::kind::notice};
                navigation_decision decision{};
                if (e.id) {
                    // With an id, asking and starting are one call, and its answer is final.
                    decision = session.starting(*e.id, request);
                } else {
                    // WebKitGTK asks in decide-policy and reports the main frame's load as started.
                    // Its notice is load_alternate_html's, the first load after the window asked.
                    decision = session.decide(request);
                    // started() runs only after decide() has allowed the load, and its answer
                    // replaces the first, since it may still refuse. Whether the load is the
                    // notice is read from the session at this moment, so the notice is known by
                    // having been asked for and not by its address.
                    if (decision == navigation_decision::allow)
                        decision = session.started(std::nullopt, e.started_as.empty() ? e.address : e.started_as,
                                                   session.notice_requested());
                }
                // An allowed start writes no line. A refused one does not end the navigation
                // either: where the engine also reports a completion, the row adds it, and that is
                // what may bring up the notice.
                if (decision == navigation_decision::cancel) out.lines.push_back("cancel " + e.address);
                break;
            }
            case event::kind::commit: take(session.committed(e.id, e.address, false)); break;
            case event::kind::error_page: take(session.committed(e.id, "", true)); break;
            // With navigation 2 to the sign-in page pending, a move to that page's "#x" must not
            // change what is shown, while a move to "#y" of the page still shown must.
            case event::kind::within: session.moved_within(e.address); break;
            // Gives a load its real address after it started under the old page's. When it then
            // fails, the notice names ".../gone" and not the page still on screen.
            case event::kind::moved: session.moved_to(e.id, e.address); break;
            // WebKitGTK may report two ends for one load, a failure and then a plain finish. The
            // rows with both expect the second to add nothing. A load refused after its page was
            // left returns to that page three times; the fourth time the notice is shown instead,
            // which ends the loop.
            case event::kind::complete: take(session.completed(e.id, e.outcome)); break;
            // The first end recovers after 0 ms. A second one soon after waits 250 ms and shows
            // the notice meanwhile, and another while that timer runs only reports the documents
            // gone. When memory is the cause, the third end in the row sets no timer at all: a
            // minute's wait and a returning network change nothing, and only the reload key loads
            // the page again.
            case event::kind::crash: take(session.page_process_ended(e.flag)); break;
            case event::kind::engine: take(session.engine_ended()); break;
            // A failed rebuild sets the timer again, 0 ms the first time and then 250 ms. A
            // successful one loads the last page, or the start address if the notice was up. The
            // new engine numbers its navigations from 1 again, so ids from before must not be
            // matched against it.
            case event::kind::rebuilt: take(session.engine_rebuilt(e.flag)); break;
            case event::kind::fire: take(session.timer_fired(e.timer)); break;
            case event::kind::key: {
                // Handling a key and acting on it are separate. A held key's repeats must be
                // handled, so that the engine does not reload by itself, yet give no action. A
                // first press only sets a timer of 0 ms, and the load or reload comes when that
                // timer fires.
                const key_answer answer = session.key(window_key::reload, e.flag);
                if (!answer.handled) out.lines.push_back("key left to the engine");
                take(answer.actions);
                break;
            }
            // While the notice waits for its next try, this stops the retry timer and loads at
            // once, so the same try does not run twice.
            case event::kind::network: take(session.network_back()); break;
            // Stops the timer that is waiting. Later events must then cause no action: a late
            // timer, crash, key or rebuilt engine is ignored, and a new navigation is cancelled.
            case event::kind::close: take(session.close_requested()); break;
            // Moves the clock and nothing else. A timer whose delay has passed still needs its own
            // fire event.
            case event::kind::wait: now += e.time; break;
        }
    }
    // Only the state after the last event is compared; what happens on the way is seen through the
    // lines.
    out.shown = session.shown_address();
    // Asking for the notice is not the same as showing it. A row that ends right after a "notice"
    // line, before the notice's document commits, still expects false here, and under WebKitGTK
    // the old page is still the one shown.
    out.shows_notice = session.shows_notice();
    return out;
}

constexpr auto wv2 = backend_kind::webview2;
constexpr auto gtk = backend_kind::gtk;
using o = load_outcome;
using t = session_timer;

// The notice at start, as every row that begins with it sees it.
const std::vector<std::string> k_notice_lines{"notice " + k_qelo, "timer retry 1000"};

// The rows spell out std::vector<std::string> on the right, because a list that mixes literals
// with strings gives the compiler no single element type to deduce.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Built when the program starts, in order of definition within this file, so the addresses, the
// ready-made events and k_notice_lines that it copies must stay above it. In
// network_down_at_start_then_back the first failure sets a retry after 1000 ms and the second
// after 2000 ms; the network's return then stops that timer and loads. A row for a new engine
// order should give its whole sequence, because nothing carries over from the row before.
const row k_rows[] = {
    {"download_by_link",
     "WebView2Feedback #4417, #2163, #5172: NavigationCompleted fails CONNECTION_ABORTED, then DownloadStarting",
     wv2,
     loaded(1, k_page) + std::vector{start(2, k_file, true), complete(2, o::download)},
     {},
     k_page},
    {"download_by_response_gtk",
     "WebKitGTK decide-policy (response) answered with download: load-failed, policy domain",
     gtk,
     loaded({}, k_page) + std::vector{start({}, k_file, true), complete({}, o::download)},
     {},
     k_page},
    {"overtaking_before_first_load",
     "WebView2.idl, OPERATION_CANCELED: for the original navigation when the app navigates away before it completed",
     wv2,
     {start(1, k_qelo), start(2, k_signin), complete(1, o::cancelled), commit(2, k_signin), complete(2, o::loaded)},
     {},
     k_signin},
    {"overtaking_on_the_notice",
     "WebView2.idl, OPERATION_CANCELED; the notice's tries overtaken by the page's navigations", wv2,
     notice_at_start() + std::vector{fire(t::retry), start(3, k_qelo), commit(3, k_qelo), start(4, k_signin),
                                     complete(3, o::cancelled), commit(4, k_signin), complete(4, o::loaded)},
     k_notice_lines + std::vector<std::string>{"load " + k_qelo}, k_signin},
    {"f5_held_on_the_notice", "WebView2Samples: the accelerator handler skips WasKeyDown repeats; acts after returning",
     wv2,
     notice_at_start() + std::vector{key(), key(true), key(true), key(true), fire(t::key), start(3, k_qelo),
                                     commit(3, k_qelo), complete(3, o::loaded)},
     k_notice_lines + std::vector<std::string>{"timer key 0", "stop retry", "load " + k_qelo}, k_qelo},
    {"f5_twice_on_the_notice", "WebView2.idl, OPERATION_CANCELED: the first try is overtaken by the second", wv2,
     notice_at_start() + std::vector{key(), fire(t::key), start(3, k_qelo), key(), fire(t::key), start(4, k_qelo),
                                     complete(3, o::cancelled), commit(4, k_qelo), complete(4, o::loaded)},
     k_notice_lines +
         std::vector<std::string>{"timer key 0", "stop retry", "load " + k_qelo, "timer key 0", "load " + k_qelo},
     k_qelo},
    {"reload_key_on_a_page",
     "the window's own reload key: the page shown loads again",
     gtk,
     loaded({}, k_page) + std::vector{key(), fire(t::key)},
     {"timer key 0", "reload"},
     k_page},
    {"http_404_of_the_qelo_host",
     "WebView2.idl, IsSuccess: FALSE when the HTTP server responds with 4xx",
     wv2,
     {start(1, k_page), commit(1, k_page), complete(1, o::http_page)},
     {},
     k_page},
    {"http_503_ends_the_tries", "WebView2.idl, IsSuccess and HttpStatusCode: the server's page is committed", wv2,
     notice_at_start() + std::vector{fire(t::retry), start(3, k_qelo), commit(3, k_qelo), complete(3, o::http_page)},
     k_notice_lines + std::vector<std::string>{"load " + k_qelo}, k_qelo},
    {"http_401_then_credentials",
     "Basic authentication concept page: NavigationStarting, ContentLoading, BasicAuthenticationRequested, "
     "NavigationCompleted",
     wv2,
     {start(1, k_page), commit(1, k_page), complete(1, o::authentication), start(2, k_page), commit(2, k_page),
      complete(2, o::loaded)},
     {},
     k_page},
    {"proxy_407_on_the_notice", "Basic authentication concept page: a proxy's request raises the same event", wv2,
     notice_at_start() + std::vector{fire(t::retry), start(3, k_qelo), complete(3, o::authentication), wait(60s)},
     k_notice_lines + std::vector<std::string>{"load " + k_qelo}, std::nullopt, true},
    {"refused_redirect_returns_then_stops",
     "WebKitGTK: a redirect to data: is refused after an empty document committed under it (load-failed at "
     "WEBKIT_LOAD_COMMITTED; seen, undocumented)",
     gtk,
     loaded({}, k_page) +
         std::vector{start({}, k_qelo + "a"), commit({}, "data:,"), complete({}, o::refused_after_leaving),
                     start({}, k_page),       commit({}, k_page),   complete({}, o::loaded),
                     start({}, k_qelo + "a"), commit({}, "data:,"), complete({}, o::refused_after_leaving),
                     start({}, k_page),       commit({}, k_page),   complete({}, o::loaded),
                     start({}, k_qelo + "a"), commit({}, "data:,"), complete({}, o::refused_after_leaving),
                     start({}, k_page),       commit({}, k_page),   complete({}, o::loaded),
                     start({}, k_qelo + "a"), commit({}, "data:,"), complete({}, o::refused_after_leaving)},
     {"return " + k_page, "return " + k_page, "return " + k_page, "notice " + k_qelo + "a", "timer retry 1000"},
     std::nullopt},
    {"refused_navigation_keeps_the_page",
     "WebView2.idl, NavigationStarting: Cancel; the page shown stays",
     wv2,
     loaded(1, k_page) + std::vector{start(2, "https://other.example/"), complete(2, o::cancelled)},
     {"cancel https://other.example/"},
     k_page},
    {"refused_start_shows_the_notice",
     "a window whose only navigation was refused shows no document",
     wv2,
     {start(1, "http://qelo-dev.example/"), complete(1, o::cancelled)},
     {"cancel http://qelo-dev.example/", "notice " + k_qelo, "timer retry 1000"},
     std::nullopt},
    {"network_down_at_start_then_back",
     "WebKitGTK load-failed; GNetworkMonitor network-changed",
     gtk,
     {start({}, k_qelo), complete({}, o::network_failure), notice_load({}), commit({}, k_qelo), complete({}, o::loaded),
      fire(t::retry), start({}, k_qelo), complete({}, o::network_failure), notice_load({}), commit({}, k_qelo),
      complete({}, o::loaded), network_back_event, start({}, k_qelo), commit({}, k_qelo), complete({}, o::loaded)},
     {"notice " + k_qelo, "timer retry 1000", "load " + k_qelo, "notice " + k_qelo, "timer retry 2000", "stop retry",
      "load " + k_qelo},
     k_qelo},
    {"a_page_load_named_after_its_start",
     "WebKitGTK: load-changed STARTED still names the page shown; load-failed names the failing address",
     gtk,
     loaded({}, k_page) + std::vector{start_named_later(k_qelo + "gone", k_page, true), moved({}, k_qelo + "gone"),
                                      complete({}, o::network_failure), complete({}, o::loaded)},
     {"notice " + k_qelo + "gone", "timer retry 1000"},
     k_page},
    {"an_unasked_page_load_named_after_its_start",
     "WebKitGTK: as above, a frame's top.location without a gesture: the page stays",
     gtk,
     loaded({}, k_page) + std::vector{start_named_later(k_qelo + "gone", k_page, false), moved({}, k_qelo + "gone"),
                                      complete({}, o::network_failure), complete({}, o::loaded)},
     {},
     k_page},
    {"tls_failure",
     "WebKitGTK load-failed-with-tls-errors; WebView2 CERTIFICATE_* statuses",
     gtk,
     loaded({}, k_page) + std::vector{start({}, k_signin, true), complete({}, o::tls_failure)},
     {"notice " + k_signin, "timer retry 1000"},
     k_page},
    {"unasked_failure_on_webview2",
     "WebView2.idl, IsBuiltInErrorPageEnabled: a failed navigation leaves a blank page, so nothing is shown",
     wv2,
     loaded(1, k_page) + std::vector{start(2, k_signin), error_page(2), complete(2, o::network_failure)},
     {"notice " + k_signin, "timer retry 1000"},
     std::nullopt},
    {"unasked_failure_keeps_the_page_gtk",
     "WebKitGTK decide-policy is_user_gesture, then the main frame's load",
     gtk,
     loaded({}, k_page) + std::vector{start({}, k_signin), complete({}, o::network_failure), wait(10s),
                                      start({}, k_signin, true), complete({}, o::network_failure)},
     {"notice " + k_signin, "timer retry 1000"},
     k_page},
    {"the_windows_own_reload_that_fails_shows_the_notice",
     "WebKitGTK load-failed after the window's reload",
     gtk,
     loaded({}, k_page) + std::vector{key(), fire(t::key), start({}, k_page), complete({}, o::network_failure)},
     {"timer key 0", "reload", "notice " + k_page, "timer retry 1000"},
     k_page},
    {"failed_try_commits_an_error_page",
     "WebView2.idl, IsBuiltInErrorPageEnabled: the error page commits",
     wv2,
     {start(1, k_qelo), error_page(1), complete(1, o::network_failure)},
     k_notice_lines,
     std::nullopt},
    {"page_process_ends_once_twice_and_in_a_row",
     "WebView2.idl, RENDER_PROCESS_EXITED; WebKitGTK web-process-terminated",
     wv2,
     loaded(1, k_page) + std::vector{crash, fire(t::recovery), start(2, k_page), commit(2, k_page),
                                     complete(2, o::loaded), crash, crash, fire(t::recovery)},
     {"documents gone", "timer recovery 0", "load " + k_page, "documents gone", "timer recovery 250",
      "notice " + k_page, "documents gone", "load " + k_page},
     std::nullopt},
    {"a_page_that_keeps_exhausting_its_memory",
     "WebKitGTK web-process-terminated EXCEEDED_MEMORY_LIMIT; WebView2 ProcessFailed reason OUT_OF_MEMORY",
     gtk,
     loaded({}, k_page) + std::vector{out_of_memory(), fire(t::recovery), start({}, k_page), commit({}, k_page),
                                      complete({}, o::loaded), wait(5s), out_of_memory(), wait(250ms),
                                      fire(t::recovery), start({}, k_page), commit({}, k_page), complete({}, o::loaded),
                                      wait(5s), out_of_memory(), wait(60s), network_back_event, key(), fire(t::key)},
     {"documents gone", "timer recovery 0", "load " + k_page, "documents gone", "timer recovery 250",
      "notice " + k_page, "load " + k_page, "documents gone", "notice " + k_page, "timer key 0", "load " + k_page},
     std::nullopt},
    {"page_process_ends_on_a_refused_page",
     "the recovery loads only what the rule allows",
     gtk,
     {start({}, k_qelo), commit({}, "https://other.example/"), crash, fire(t::recovery)},
     {"documents gone", "timer recovery 0", "load " + k_qelo},
     std::nullopt},
    {"engine_ends",
     "WebView2.idl, BROWSER_PROCESS_EXITED: the WebView moves to Closed; the app recreates it",
     wv2,
     loaded(1, k_page) + std::vector{engine_end, fire(t::rebuild), rebuilt(false), fire(t::rebuild), rebuilt(true),
                                     start(1, k_page), commit(1, k_page), complete(1, o::loaded)},
     {"documents gone", "timer rebuild 0", "rebuild", "timer rebuild 250", "rebuild", "load " + k_page},
     k_page},
    {"engine_ends_on_the_notice", "WebView2.idl, BROWSER_PROCESS_EXITED; the notice's tries stop with the engine", wv2,
     notice_at_start() + std::vector{engine_end, fire(t::rebuild), rebuilt(true)},
     k_notice_lines +
         std::vector<std::string>{"documents gone", "stop retry", "timer rebuild 0", "rebuild", "load " + k_qelo},
     std::nullopt},
    {"same_document_while_a_navigation_is_pending",
     "WebView2.idl, SourceChanged: Source may already name the pending navigation's target",
     wv2,
     loaded(1, k_page) + std::vector{start(2, k_signin), within(k_signin + "#x"), within(k_page + "#y")},
     {},
     k_page + "#y"},
    {"close_on_the_notice", "the window's end: nothing runs after it", wv2,
     notice_at_start() + std::vector{close, fire(t::retry), key(), start(3, k_qelo)},
     k_notice_lines + std::vector<std::string>{"stop retry", "cancel " + k_qelo}, std::nullopt, true},
    {"close_during_recovery",
     "the window's end: nothing runs after it",
     gtk,
     loaded({}, k_page) + std::vector{crash, close, fire(t::recovery), crash},
     {"documents gone", "timer recovery 0", "stop recovery"},
     std::nullopt},
    {"close_during_rebuild",
     "the window's end: nothing runs after it",
     wv2,
     loaded(1, k_page) + std::vector{engine_end, close, fire(t::rebuild), rebuilt(true)},
     {"documents gone", "timer rebuild 0", "stop rebuild"},
     std::nullopt},
    {"close_with_a_key_waiting",
     "the window's end: nothing runs after it",
     wv2,
     loaded(1, k_page) + std::vector{key(), close, fire(t::key)},
     {"timer key 0", "stop key"},
     k_page},
    {"notice_document_only_when_asked",
     "WebView2: NavigateToString's document is about:blank",
     wv2,
     loaded(1, k_page) + std::vector{notice_load(2)},
     {"cancel about:blank"},
     k_page},
};

class window_session_table : public ::testing::TestWithParam<row> {};

// The three checks do not stop at the first failure, so one run shows the wrong action list
// together with the state it led to. Each adds the row's source, to compare the expectation with
// the documented order.
TEST_P(window_session_table, follows_the_engines_documented_order) {
    const row& r = GetParam();
    const played result = play(r);
    EXPECT_EQ(result.lines, r.expected) << r.source;
    EXPECT_EQ(result.shown, r.shown) << r.source;
    EXPECT_EQ(result.shows_notice, r.shows_notice) << r.source;
}

// Each row becomes a test of its own, named after it. GoogleTest refuses two parameters with the
// same name, so row names must be unique.
INSTANTIATE_TEST_SUITE_P(rows, window_session_table, ::testing::ValuesIn(k_rows), varn::test::row_name);

// WebKitGTK cannot tell a frame of another site moving the window from the page itself, so the
// GTK window bounds the top-level loads that come without a gesture (and never a frame's, which
// only decide() sees); under WebView2, Chromium refuses such a frame's navigation itself and the
// window follows every one.
TEST(window_session, bounds_unprompted_top_level_loads_where_the_engine_does_not) {
    for (const auto backend : {gtk, wv2}) {
        auto now = window_session::clock::time_point{} + 1h;
        window_session session(k_qelo, test_rule, backend, [&now] { return now; });
        // Also selects the calls used below, since the two backends report a load to the session
        // differently.
        const bool bounded = backend == gtk;
        std::size_t loads = 0;
        std::size_t frames = 0;
        // Raised before each use, so the ids run from 1 and none repeats within a session.
        navigation_id next_id = 0;
        // Returns whether the load may go. It reports neither a commit nor an end, so each load
        // overtakes the one before. For GTK, started() is not called when decide() has refused.
        const auto load = [&](bool gesture = false) {
            const navigation_request request{k_page, gesture};
            return bounded ? (session.decide(request) == navigation_decision::allow &&
                              session.started(std::nullopt, k_page) == navigation_decision::allow)
                           : session.starting(++next_id, request) == navigation_decision::allow;
        };
        // Thirty tries 10 ms apart span 300 ms, which must lie within the period the bound counts
        // over, and k_most must be below 30; otherwise the GTK case would not reach the limit.
        for (int i = 0; i < 30; ++i) {
            now += 10ms;
            if (load()) ++loads;
            // A frame's question is decide() with no started() after it. It carries the same
            // request as the window's own load, so the bound has to be applied in started();
            // counting in decide() would refuse frames as well.
            if (session.decide(navigation_request{k_page}) == navigation_decision::allow) ++frames;
        }
        // An exact count: the bound must neither let one more through nor refuse one too early.
        // WebView2 lets all 30 go.
        EXPECT_EQ(loads, bounded ? navigation_bound::k_most : 30u);
        EXPECT_EQ(frames, 30u);
        // A gesture always goes, and lets the rest go again.
        EXPECT_TRUE(load(true));
        // The clock has not moved since the last refused load, so this one passes under GTK
        // because the gesture cleared the count, not because time ran out.
        EXPECT_TRUE(load());
    }
}

}  // namespace
}  // namespace varn::shell
