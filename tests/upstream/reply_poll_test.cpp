// The one poll source, on the scripted adapter's virtual clock: its pace,
// heartbeats in pauses and during a slow poll, transient skips, the deadline
// and the stop latch.
#include "upstream/reply_poll.hpp"

#include "support/run_loop.hpp"
#include "upstream/scripted_adapter.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

namespace cvg::upstream {
namespace {

using cvg::testing::run_loop;
using testing::FlakyPoll;
using testing::msg;
using testing::ScriptedAdapter;
using testing::snapshot;
using Kind = PollStep::Kind;

// "snapshot@105" and so on: each step with the virtual time it came at.
std::string name_of(Kind k) {
  switch (k) {
    case Kind::snapshot: return "snapshot";
    case Kind::skipped: return "skipped";
    case Kind::heartbeat: return "heartbeat";
    case Kind::timed_out: return "timed_out";
    case Kind::stopped: return "stopped";
  }
  return "?";
}

awaitable<std::vector<std::string>> steps(ReplyPoll& poll, ScriptedAdapter& a, int n,
                                          std::function<void(int)> after = nullptr) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    PollStep step = co_await poll.next();
    std::ostringstream s;
    s << name_of(step.kind) << "@" << a.now - 100.0;
    out.push_back(s.str());
    if (after) after(i);
  }
  co_return out;
}

using V = std::vector<std::string>;

TEST(ReplyPoll, HeartbeatsFallDueInThePausesOnTheAdaptersClock) {
  auto a = std::make_shared<ScriptedAdapter>();
  ReplyPoll poll(a, "thr_test", PollPace{5.0, 600.0, 2.0, false});
  auto got = run_loop(steps(poll, *a, 5));
  EXPECT_EQ(got, (V{"snapshot@0", "heartbeat@2", "heartbeat@4", "snapshot@5", "heartbeat@6"}));
  EXPECT_EQ(a->polls, 2);
}

TEST(ReplyPoll, OutputPutsTheNextHeartbeatOff) {
  auto a = std::make_shared<ScriptedAdapter>();
  ReplyPoll poll(a, "thr_test", PollPace{1.0, 600.0, 2.5, false});
  // The consumer sends text after every snapshot: no heartbeat is ever due.
  auto got = run_loop(steps(poll, *a, 4, [&](int) { poll.mark_output(); }));
  EXPECT_EQ(got, (V{"snapshot@0", "snapshot@1", "snapshot@2", "snapshot@3"}));
}

TEST(ReplyPoll, ASlowPollHearsHeartbeatsAndIsReadOnce) {
  auto a = std::make_shared<ScriptedAdapter>();
  net::Latch release;
  a->hold_polls = &release;
  ReplyPoll poll(a, "thr_test", PollPace{1.0, 600.0, 3.0, false});
  auto got = run_loop(steps(poll, *a, 4, [&](int i) {
    if (i == 1) release.set();  // the platform answers after two heartbeats
  }));
  EXPECT_EQ(got, (V{"heartbeat@3", "heartbeat@6", "snapshot@6", "snapshot@7"}));
  EXPECT_EQ(a->polls, 2);
}

TEST(ReplyPoll, TransientFailuresAreSkippedAndOthersThrown) {
  auto a = std::make_shared<ScriptedAdapter>();
  a->script = [](int i) -> ThreadSnapshot {
    if (i == 1) throw FlakyPoll("connection reset");
    if (i == 3) throw std::runtime_error("401 unauthorized");
    return snapshot(true, {msg("user", "q")});
  };
  ReplyPoll poll(*a, "thr_test", PollPace{1.0, 600.0, 0.0, false});
  EXPECT_EQ(run_loop(steps(poll, *a, 3)), (V{"snapshot@0", "skipped@1", "snapshot@2"}));
  EXPECT_THROW(run_loop(poll.next()), std::runtime_error);
}

TEST(ReplyPoll, TheDeadlineEndsAfterThePollThatPassedIt) {
  struct Case {
    bool running;
    bool still_working;
  };
  for (const Case c : {Case{true, true}, Case{false, false}}) {
    auto a = std::make_shared<ScriptedAdapter>();
    a->script = [&](int) { return snapshot(c.running, {msg("user", "q")}); };
    ReplyPoll poll(*a, "thr_test", PollPace{1.0, 2.5, 0.0, false});
    EXPECT_EQ(run_loop(steps(poll, *a, 5)),
              (V{"snapshot@0", "snapshot@1", "snapshot@2", "snapshot@3", "timed_out@3"}));
    EXPECT_EQ(poll.still_working(), c.still_working);
  }
}

TEST(ReplyPoll, TheStopLatchEndsAPauseAndAPollInProgress) {
  auto a = std::make_shared<ScriptedAdapter>();
  net::Latch stop;
  ReplyPoll poll(a, "thr_test", PollPace{5.0, 600.0, 2.0, false}, &stop);
  EXPECT_EQ(run_loop(steps(poll, *a, 2, [&](int i) {
              if (i == 0) stop.set();
            })),
            (V{"snapshot@0", "stopped@0"}));

  // A poll held by the platform: the stop ends the wait for it, and the poll
  // is abandoned with the reply poll (the loop has nothing left to run).
  auto b = std::make_shared<ScriptedAdapter>();
  net::Latch hold, stop_b;
  b->hold_polls = &hold;
  auto held = [&]() -> awaitable<V> {
    ReplyPoll poll(b, "thr_test", PollPace{5.0, 600.0, 2.0, false}, &stop_b);
    co_return co_await steps(poll, *b, 2, [&](int i) {
      if (i == 0) stop_b.set();
    });
  };
  EXPECT_EQ(run_loop(held()), (V{"heartbeat@2", "stopped@2"}));
  EXPECT_EQ(b->polls, 0);
}

}  // namespace
}  // namespace cvg::upstream
