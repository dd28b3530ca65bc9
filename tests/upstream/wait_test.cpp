#include "upstream/errors.hpp"
#include "support/run_loop.hpp"
#include "upstream/scripted_adapter.hpp"

#include <gtest/gtest.h>

namespace cvg::upstream {
namespace {

using testing::FlakyPoll;
using testing::msg;
using cvg::testing::run_loop;
using testing::ScriptedAdapter;
using testing::snapshot;

ThreadSnapshot running() { return snapshot(true, {msg("user", "q")}); }
ThreadSnapshot answered() { return snapshot(false, {msg("user", "q"), msg("assistant", "done")}); }
ThreadSnapshot stopped_silent() { return snapshot(false, {msg("user", "q")}); }

// Runs until `replies_at` polls have passed, then answers.
std::function<ThreadSnapshot(int)> answer_at(int replies_at) {
  return [replies_at](int i) { return i < replies_at ? running() : answered(); };
}

std::string timeout_text_of(ScriptedAdapter& a, double timeout, long long baseline = 0) {
  try {
    run_loop(a.wait_for_reply("thr_test", baseline, 1.0, timeout));
  } catch (const TurnTimeoutError& e) {
    return e.what();
  }
  ADD_FAILURE() << "no time-out";
  return {};
}

struct BackoffCase {
  double poll;
  std::vector<double> pauses;
};

TEST(WaitForReply, BacksOffByHalfUpToThePollInterval) {
  const BackoffCase cases[] = {
      {1.0, {0.4, 0.6, 0.9, 1.0, 1.0, 1.0}},
      {0.2, {0.2, 0.2, 0.2, 0.2, 0.2, 0.2}},
      {0.5, {0.4, 0.5, 0.5, 0.5, 0.5, 0.5}},
      {3.0, {0.4, 0.6, 0.9, 1.35, 2.025, 3.0}},
  };
  for (const auto& c : cases) {
    ScriptedAdapter a;
    a.script = answer_at(6);
    const ThreadSnapshot got = run_loop(a.wait_for_reply("thr_test", 0, c.poll, 600));
    EXPECT_FALSE(got.running);
    ASSERT_EQ(a.pauses.size(), c.pauses.size()) << "poll " << c.poll;
    for (std::size_t i = 0; i < c.pauses.size(); ++i)
      EXPECT_NEAR(a.pauses[i], c.pauses[i], 1e-9) << "poll " << c.poll << " pause " << i;
    EXPECT_EQ(a.polls, 7);
    EXPECT_EQ(a.resets, 0);
  }
}

TEST(WaitForReply, FirstPollHappensAtOnce) {
  ScriptedAdapter a;
  a.script = answer_at(0);
  const ThreadSnapshot got = run_loop(a.wait_for_reply("thr_7", 0, 1.0, 600));
  EXPECT_EQ(a.polls, 1);
  EXPECT_TRUE(a.pauses.empty());
  EXPECT_EQ(a.polled_ids, std::vector<std::string>{"thr_7"});
  EXPECT_EQ(got.messages.back().content, "done");
}

TEST(WaitForReply, AStoppedThreadWithoutANewReplyIsNotAnAnswer) {
  // The reply exists but was already counted in the baseline; the next one lands later.
  ScriptedAdapter a;
  a.script = [](int i) {
    auto s = answered();
    if (i >= 2) s.messages.push_back(msg("assistant", "second"));
    return s;
  };
  const ThreadSnapshot got = run_loop(a.wait_for_reply("thr_test", 1, 1.0, 600));
  EXPECT_EQ(a.polls, 3);
  EXPECT_EQ(got.messages.back().content, "second");
}

TEST(WaitForReply, ARunningThreadIsNotAnAnswerEvenWithANewReply) {
  ScriptedAdapter a;
  a.script = [](int i) {
    auto s = answered();
    s.running = i < 3;
    return s;
  };
  run_loop(a.wait_for_reply("thr_test", 0, 1.0, 600));
  EXPECT_EQ(a.polls, 4);
}

TEST(WaitForReply, FollowsTheIdCursor) {
  ScriptedAdapter a;
  a.script = [](int i) {
    std::vector<ThreadMessage> m{msg("assistant", "old", "a1"), msg("user", "more", "u2")};
    if (i >= 2) m.push_back(msg("assistant", "new", "a2"));
    return snapshot(false, m);
  };
  // The baseline alone would accept the first poll; the cursor holds out for a2.
  const ThreadSnapshot got = run_loop(a.wait_for_reply("thr_test", 0, 1.0, 600, ReplyCursor::after("a1")));
  EXPECT_EQ(a.polls, 3);
  EXPECT_EQ(got.messages.back().id, "a2");
}

TEST(WaitForReply, TimeOutWhileTheAgentIsStillWorking) {
  ScriptedAdapter a;
  a.script = [](int) { return running(); };
  EXPECT_EQ(timeout_text_of(a, 5), turn_timeout_message(5, true));
  EXPECT_EQ(a.resets, 1);
  EXPECT_GT(a.polls, 1);
}

TEST(WaitForReply, TimeOutAfterTheRunEndedWithoutAReply) {
  ScriptedAdapter a;
  a.script = [](int i) { return i < 3 ? running() : stopped_silent(); };
  EXPECT_EQ(timeout_text_of(a, 5), turn_timeout_message(5, false));
  EXPECT_EQ(a.resets, 1);
}

TEST(WaitForReply, TheLastSnapshotSeenDecidesTheState) {
  // Stopped early, then running again, then only transient failures.
  ScriptedAdapter a;
  a.script = [](int i) -> ThreadSnapshot {
    if (i == 0) return stopped_silent();
    if (i == 1) return running();
    throw FlakyPoll("connection reset");
  };
  EXPECT_EQ(timeout_text_of(a, 5), turn_timeout_message(5, true));
}

TEST(WaitForReply, TransientFailuresUntilTheDeadlineMeanStillWorking) {
  ScriptedAdapter a;
  a.script = [](int) -> ThreadSnapshot { throw FlakyPoll("read timed out"); };
  EXPECT_EQ(timeout_text_of(a, 3), turn_timeout_message(3, true));
  EXPECT_EQ(a.resets, 1);
  EXPECT_GT(a.polls, 2);
}

TEST(WaitForReply, TransientFailuresAreRetried) {
  ScriptedAdapter a;
  a.script = [](int i) -> ThreadSnapshot {
    if (i < 2) throw FlakyPoll("read timed out");
    return answered();
  };
  run_loop(a.wait_for_reply("thr_test", 0, 1.0, 600));
  EXPECT_EQ(a.polls, 3);
  EXPECT_EQ(a.pauses.size(), 2u);
}

struct PlatformRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST(WaitForReply, OtherFailuresEndTheWaitAtOnceAndUnchanged) {
  ScriptedAdapter a;
  a.script = [](int) -> ThreadSnapshot { throw PlatformRefused("403 forbidden"); };
  try {
    run_loop(a.wait_for_reply("thr_test", 0, 1.0, 600));
    FAIL() << "no error";
  } catch (const PlatformRefused& e) {
    EXPECT_STREQ(e.what(), "403 forbidden");
  }
  EXPECT_EQ(a.polls, 1);
  EXPECT_TRUE(a.pauses.empty());
  EXPECT_EQ(a.resets, 0);
}

TEST(WaitForReply, ThePollAtTheDeadlineIsNotTheLast) {
  // Pauses of 0.25 reach a 0.5 s deadline exactly on the third poll; only a
  // clock strictly past it ends the wait, so a fourth poll happens.
  ScriptedAdapter a;
  a.now = 0.0;
  a.script = [](int) { return running(); };
  EXPECT_THROW(run_loop(a.wait_for_reply("thr_test", 0, 0.25, 0.5)), TurnTimeoutError);
  EXPECT_EQ(a.polls, 4);
}

TEST(WaitForReply, ZeroTimeOutStillPollsOnce) {
  ScriptedAdapter a;
  a.script = answer_at(0);
  const ThreadSnapshot got = run_loop(a.wait_for_reply("thr_test", 0, 1.0, 0));
  EXPECT_EQ(a.polls, 1);
  EXPECT_FALSE(got.running);
}

TEST(TurnTimeoutMessage, FullText) {
  EXPECT_EQ(turn_timeout_message(1200, true),
            "Upstream turn exceeded 1200s (GATEWAY_RUN_TIMEOUT) — agent still working. Fix: lower "
            "the model's Thinking/effort on the Models page or use a faster model; or raise "
            "GATEWAY_RUN_TIMEOUT for genuinely long turns.");
  EXPECT_EQ(turn_timeout_message(30, false),
            "Upstream turn exceeded 30s (GATEWAY_RUN_TIMEOUT) — run ended WITHOUT a reply (likely "
            "an upstream failure). Fix: lower the model's Thinking/effort on the Models page or use "
            "a faster model; or raise GATEWAY_RUN_TIMEOUT for genuinely long turns.");
}

TEST(TurnTimeoutMessage, SecondsRoundToWholeNumbersHalfToEven) {
  const std::pair<double, const char*> cases[] = {
      {1200, "1200s"}, {0.4, "0s"}, {0.5, "0s"}, {1.5, "2s"},     {2.5, "2s"},
      {599.6, "600s"}, {0, "0s"},   {-0.4, "0s"}, {90.49, "90s"},
  };
  for (const auto& [timeout, expected] : cases) {
    const std::string text = turn_timeout_message(timeout, true);
    EXPECT_NE(text.find(std::string("exceeded ") + expected + " (GATEWAY"), std::string::npos)
        << timeout << ": " << text;
  }
}

// A backend that supplies only the required operations.
class BareAdapter : public UpstreamAdapter {
 public:
  awaitable<std::vector<Agent>> list_agents() override { co_return std::vector<Agent>{}; }
  awaitable<std::string> create_thread(const std::string&, const std::string&,
                                       std::optional<AttachmentIds>) override {
    co_return std::string("thr_bare");
  }
  awaitable<ThreadSnapshot> get_thread(const std::string&) override { co_return ThreadSnapshot{}; }
};

TEST(BaseAdapter, Defaults) {
  BareAdapter a;
  EXPECT_THROW(run_loop(a.send_message("thr_bare", "again", std::nullopt)), UnsupportedError);
  EXPECT_THROW(run_loop(a.send_message_with("thr_bare", "again", {})), UnsupportedError);
  EXPECT_EQ(run_loop(a.create_attachment("a.png", "image/png", "\x89PNG")), std::nullopt);
  EXPECT_FALSE(a.is_transient(std::make_exception_ptr(std::runtime_error("x"))));
}

TEST(BaseAdapter, UnsupportedFollowUpSaysSo) {
  BareAdapter a;
  try {
    run_loop(a.send_message("thr_bare", "again", std::nullopt));
    FAIL() << "no error";
  } catch (const UnsupportedError& e) {
    EXPECT_NE(std::string(e.what()).find("follow-up"), std::string::npos);
  }
}

TEST(BaseAdapter, AttachmentIdsArePassedOnlyWhenThereAreSome) {
  ScriptedAdapter a;
  run_loop(a.create_thread_with("agent", "hi", {}));
  run_loop(a.create_thread_with("agent", "hi", {"file_1", "file_2"}));
  run_loop(a.send_message_with("thr_test", "more", {}));
  run_loop(a.send_message_with("thr_test", "more", {"file_3"}));
  ASSERT_EQ(a.created_with.size(), 2u);
  EXPECT_EQ(a.created_with[0], std::nullopt);
  EXPECT_EQ(a.created_with[1], (AttachmentIds{"file_1", "file_2"}));
  ASSERT_EQ(a.sent_with.size(), 2u);
  EXPECT_EQ(a.sent_with[0], std::nullopt);
  EXPECT_EQ(a.sent_with[1], (AttachmentIds{"file_3"}));
}

TEST(RunSync, CreatesTheThreadAndWaitsForItsFirstReply) {
  ScriptedAdapter a;
  a.script = answer_at(2);
  const ThreadSnapshot got = run_loop(a.run_sync("agent", "hi", 1.0, 600, {"file_1"}));
  EXPECT_EQ(a.created_with, (std::vector<std::optional<AttachmentIds>>{AttachmentIds{"file_1"}}));
  EXPECT_EQ(a.polled_ids, (std::vector<std::string>{"thr_test", "thr_test", "thr_test"}));
  EXPECT_EQ(got.messages.back().content, "done");
}

TEST(RunSync, TimesOutLikeTheWait) {
  ScriptedAdapter a;
  a.script = [](int) { return running(); };
  EXPECT_THROW(run_loop(a.run_sync("agent", "hi", 1.0, 2)), TurnTimeoutError);
  EXPECT_EQ(a.resets, 1);
}

}  // namespace
}  // namespace cvg::upstream
