#include "call_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using varn::shell::call_queue;
using varn::shell::command_result;

using queue = call_queue<int>;
using kind = queue::turn::kind;

const command_result k_no_answer = tl::unexpected(std::string(R"("El agente de dispositivo no respondió")"));
const command_result k_unavailable = tl::unexpected(std::string(R"("El agente de dispositivo no está disponible")"));
const command_result k_record = std::string(R"({"schema_version":1})");

// One step of a scenario, applied in order; `expect` is what the window does with each call, in
// the order the calls' turns come, until the queue has nothing left to give.
struct step {
    enum class what : std::uint8_t { admit, gone, every_gone, turn, close, wait } action;
    int call = 0;                // admit: the call
    std::uint64_t document = 0;  // admit, gone
    std::string command = "runtime_assertion";
    command_result result = k_no_answer;  // turn: what the command answers
    std::chrono::nanoseconds took = 0ns;  // turn: how long it ran; wait: how long passes
};

struct outcome {
    std::vector<int> ran;                                // the calls whose command ran, in order
    std::vector<std::pair<int, command_result>> shared;  // calls answered without running
    std::vector<int> let_go;                             // calls let go unanswered
    std::vector<int> refused;                            // calls refused at admission (window full)
};

outcome play(const std::vector<step>& steps, std::size_t capacity = 4) {
    auto now = queue::clock::time_point{} + 1h;
    queue q(4000ms, capacity, [&now] { return now; });
    outcome out;
    const auto let_go = [&](std::vector<int> calls) {
        out.let_go.insert(out.let_go.end(), calls.begin(), calls.end());
    };
    // Answers every shared call at the front; returns the next call that runs, if any.
    const auto next_run = [&]() -> std::optional<queue::turn> {
        while (auto t = q.next()) {
            if (t->what == kind::run) return t;
            out.shared.emplace_back(t->call, t->answer);
        }
        return std::nullopt;
    };
    for (const step& s : steps) {
        switch (s.action) {
            case step::what::admit: {
                const auto admitted = q.admit(s.call, s.document, s.command);
                if (admitted == queue::admission::full) out.refused.push_back(s.call);
                if (admitted == queue::admission::closing) out.let_go.push_back(s.call);
                break;
            }
            case step::what::gone: let_go(q.document_gone(s.document)); break;
            case step::what::every_gone: let_go(q.every_document_gone()); break;
            case step::what::close: let_go(q.close()); break;
            case step::what::wait: now += s.took; break;
            case step::what::turn: {
                auto t = next_run();
                if (!t) break;
                out.ran.push_back(t->call);
                now += s.took;
                q.finished(t->command, s.result, s.took);
                break;
            }
        }
    }
    while (auto t = next_run()) out.ran.push_back(t->call);  // what would still run
    return out;
}

step admit(int call, std::uint64_t document = 1, std::string command = "runtime_assertion") {
    return step{step::what::admit, call, document, std::move(command)};
}
step turn(int call, command_result result, std::chrono::nanoseconds took) {
    return step{step::what::turn, call, 0, "", std::move(result), took};
}
step gone(std::uint64_t document) { return step{step::what::gone, 0, document}; }
step wait(std::chrono::nanoseconds time) { return step{step::what::wait, 0, 0, "", k_no_answer, time}; }

TEST(CallQueue, TakesCallsInTheirOrderOnePerTurn) {
    const auto out = play({admit(1), admit(2), turn(1, k_record, 10ms), admit(3), turn(2, k_record, 10ms)});
    EXPECT_EQ(out.ran, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(out.shared.empty() && out.let_go.empty() && out.refused.empty());
}

TEST(CallQueue, BoundsTheCallsWaitingInTheWindowWhateverTheirDocuments) {
    // Four places (this test's capacity): documents 1, 2 and 3 share them; a turn frees one.
    const auto out = play({admit(1, 1), admit(2, 2), admit(3, 3), admit(4, 1), admit(5, 2), admit(6, 3),
                           turn(1, k_record, 1ms), admit(7, 3), admit(8, 3)});
    EXPECT_EQ(out.refused, (std::vector<int>{5, 6, 8}));
    EXPECT_EQ(out.ran, (std::vector<int>{1, 2, 3, 4, 7}));
}

TEST(CallQueue, TheDefaultBoundIsPerWindow) {
    queue q(4000ms);
    std::size_t queued = 0;
    for (int call = 0; call < 1000; ++call)
        if (q.admit(call, static_cast<std::uint64_t>(call % 200), "runtime_assertion") == queue::admission::queued)
            ++queued;
    EXPECT_EQ(queued, varn::shell::k_max_calls_waiting);
    EXPECT_GE(varn::shell::k_max_calls_waiting, std::size_t{32});  // one document's whole share fits
}

TEST(CallQueue, CallsOfAGoneDocumentAreLetGoWithoutRunning) {
    const auto out =
        play({admit(1, 1), admit(2, 2), admit(3, 1), admit(4, 2), gone(2), turn(1, k_record, 1ms), gone(7)});
    EXPECT_EQ(out.let_go, (std::vector<int>{2, 4}));
    EXPECT_EQ(out.ran, (std::vector<int>{1, 3}));
}

TEST(CallQueue, EveryDocumentGoneLetsAllWaitingCallsGo) {
    const auto out = play({admit(1, 1), admit(2, 2), step{step::what::every_gone}, admit(3, 3)});
    EXPECT_EQ(out.let_go, (std::vector<int>{1, 2}));
    EXPECT_EQ(out.ran, (std::vector<int>{3}));
}

// Which failures the waiting calls share: only one that took the whole bound, and only with the
// calls of the same command that wait by the next turn.
struct sharing_case {
    const char* name;
    command_result result;
    std::chrono::nanoseconds took;
    bool shared;
};

TEST(CallQueue, AFailureAtTheTimeBoundIsSharedWithTheCallsWaitingThen) {
    const std::vector<sharing_case> cases{
        {"failure at the bound", k_no_answer, 4000ms, true},
        {"failure past the bound", k_no_answer, 4100ms, true},
        {"failure just before the bound", k_no_answer, 3999ms, false},
        {"quick failure (no agent)", k_unavailable, 2ms, false},
        {"slow success", k_record, 4000ms, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 2 and 3 were sent while 1 ran; 4 is another command; 5 arrives within the pause after
        // the shared answers, 6 after it.
        const auto out = play({admit(1), admit(2), admit(3), admit(4, 1, "other"), turn(1, c.result, c.took),
                               turn(4, k_record, 1ms), admit(5), turn(5, k_record, 1ms), wait(2s), admit(6)},
                              8);
        if (c.shared) {
            EXPECT_EQ(out.ran, (std::vector<int>{1, 4, 6}));
            ASSERT_EQ(out.shared.size(), 3u);
            EXPECT_EQ(out.shared[0].first, 2);
            EXPECT_EQ(out.shared[1].first, 3);
            EXPECT_EQ(out.shared[2].first, 5);
            for (const auto& [call, answer] : out.shared) EXPECT_EQ(answer, c.result);
        } else {
            EXPECT_TRUE(out.shared.empty());
            EXPECT_EQ(out.ran, (std::vector<int>{1, 2, 3, 4, 5, 6}));
        }
    }
}

// A time-out's sentence is for the calls of its pause only: a call long after it, from any
// document, asks the agent again; a page that calls again at once is answered at once, for a
// pause that grows while the agent keeps running out of time and ends its row with an answer.
TEST(CallQueue, AfterATimeOutOnlyThePauseSharesItsAnswer) {
    struct pause_case {
        const char* name;
        std::vector<step> steps;
        std::vector<int> ran;
        std::vector<int> shared;
    };
    const std::vector<pause_case> cases{
        {"a call a minute later asks the agent",
         {admit(1), turn(1, k_no_answer, 4000ms), wait(60s), admit(2, 2), turn(2, k_record, 5ms)},
         {1, 2},
         {}},
        {"a call at once gets the sentence, one after the pause asks",
         {admit(1), turn(1, k_no_answer, 4000ms), admit(2), turn(0, k_record, 0ms), wait(1999ms), admit(3),
          turn(0, k_record, 0ms), wait(1ms), admit(4)},
         {1, 4},
         {2, 3}},
        {"the pause grows while the agent keeps running out of time",
         {admit(1), turn(1, k_no_answer, 4000ms), wait(2s), admit(2), turn(2, k_no_answer, 4000ms), wait(3999ms),
          admit(3), turn(0, k_record, 0ms), wait(1ms), admit(4)},
         {1, 2, 4},
         {3}},
        {"an answer ends the row",
         {admit(1), turn(1, k_no_answer, 4000ms), wait(2s), admit(2), turn(2, k_record, 30ms), admit(3),
          turn(3, k_no_answer, 4000ms), wait(2s), admit(4)},
         {1, 2, 3, 4},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = play(c.steps, 8);
        EXPECT_EQ(out.ran, c.ran);
        std::vector<int> shared;
        for (const auto& [call, answer] : out.shared) shared.push_back(call);
        EXPECT_EQ(shared, c.shared);
    }
}

TEST(CallQueue, NoBoundSharesNothing) {
    queue q(std::nullopt);
    ASSERT_EQ(q.admit(1, 1, "runtime_assertion"), queue::admission::queued);
    ASSERT_EQ(q.admit(2, 1, "runtime_assertion"), queue::admission::queued);
    auto first = q.next();
    ASSERT_TRUE(first);
    q.finished(first->command, k_no_answer, 1h);
    auto second = q.next();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->what, kind::run);
}

TEST(CallQueue, IdleUntilACommandHoldsTheWindowThenUntilTheQueueIsFoundEmpty) {
    queue q(4000ms);
    EXPECT_TRUE(q.idle());
    ASSERT_EQ(q.admit(1, 1, "runtime_assertion"), queue::admission::queued);
    EXPECT_FALSE(q.idle());
    auto first = q.next();
    ASSERT_TRUE(first);
    q.finished(first->command, k_record, 20ms);
    EXPECT_TRUE(q.idle()) << "a quick command leaves the window idle";
    ASSERT_EQ(q.admit(2, 1, "runtime_assertion"), queue::admission::queued);
    auto second = q.next();
    ASSERT_TRUE(second);
    q.finished(second->command, k_record, varn::shell::k_long_command);
    EXPECT_FALSE(q.idle()) << "a long command holds it";
    EXPECT_TRUE(q.held());
    EXPECT_FALSE(q.next());
    EXPECT_TRUE(q.idle()) << "until the event loop comes round to the empty queue";
}

TEST(CallQueue, ClosingStopsEveryFurtherTurn) {
    queue q(4000ms);
    ASSERT_EQ(q.admit(1, 1, "runtime_assertion"), queue::admission::queued);
    ASSERT_EQ(q.admit(2, 1, "runtime_assertion"), queue::admission::queued);
    auto first = q.next();
    ASSERT_TRUE(first);
    // The close request came while call 1 ran; call 2 never runs, and nothing is taken in after.
    EXPECT_EQ(q.close(), (std::vector<int>{2}));
    q.finished(first->command, k_no_answer, 4000ms);
    EXPECT_FALSE(q.next());
    EXPECT_EQ(q.admit(3, 1, "runtime_assertion"), queue::admission::closing);
    EXPECT_TRUE(q.closing());
    EXPECT_TRUE(q.empty());
}

}  // namespace
