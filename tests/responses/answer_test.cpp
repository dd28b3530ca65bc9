// Selecting a turn's answer and its segment of assistant messages by baseline and cursor.
#include "wire/answer.hpp"

#include "upstream/scripted_adapter.hpp"

#include <gtest/gtest.h>

using namespace cvg;
using namespace cvg::upstream::testing;
using cvg::wire::answer_after;
using cvg::wire::assistant_segment_after;
using cvg::wire::turn_segment;
using V = std::vector<std::string>;

namespace {

// u1 a1 u2 a2(blank) a3 — a thread with two turns, the second answered twice.
upstream::ThreadSnapshot thread() {
  return snapshot(false, {msg("user", "q1", "u1"), msg("assistant", "first", "a1"), msg("user", "q2", "u2"),
                          msg("assistant", "  ", "a2"), msg("assistant", "second", "a3")});
}

}  // namespace

TEST(AnswerAfter, WindowByBaselineAndCursor) {
  struct Case {
    std::int64_t baseline;
    std::optional<std::string> cursor;
    std::optional<std::string> answer;  // content, nullopt for none
  };
  const std::vector<Case> cases{
      {0, std::nullopt, "second"},  // count path from the start
      {1, std::nullopt, "second"},  // after the first assistant message
      {3, std::nullopt, std::nullopt},
      {9, std::nullopt, std::nullopt},
      {0, std::string(), "second"},   // start of thread: all assistant messages
      {0, std::string("a1"), "second"},
      {0, std::string("a3"), std::nullopt},  // nothing after the newest
      {0, std::string("gone"), "second"},    // cursor left the window: the newest only
  };
  auto snap = thread();
  for (const auto& c : cases) {
    const auto* got = answer_after(snap, c.baseline, cvg::ReplyCursor::from_stored(c.cursor));
    if (!c.answer) {
      EXPECT_EQ(got, nullptr) << c.baseline << " " << c.cursor.value_or("<null>");
    } else {
      ASSERT_NE(got, nullptr) << c.baseline << " " << c.cursor.value_or("<null>");
      EXPECT_EQ(got->content, *c.answer);
    }
  }
  // A window holding only blank answers still yields its newest message.
  auto blank = snapshot(false, {msg("user", "q"), msg("assistant", "", "b1"), msg("assistant", " ", "b2")});
  ASSERT_NE(answer_after(blank, 0, cvg::ReplyCursor::thread_start()), nullptr);
  EXPECT_EQ(answer_after(blank, 0, cvg::ReplyCursor::thread_start())->id, "b2");
}

TEST(AssistantSegment, RunOfAssistantMessagesEndingAtTheAnswer) {
  struct Case {
    std::int64_t baseline;
    std::optional<std::string> cursor;
    V segment;
  };
  const std::vector<Case> cases{
      {0, std::nullopt, {"second"}},       // u2 breaks the run; the blank a2 adds nothing
      {1, std::nullopt, {"second"}},
      {2, std::nullopt, {"second"}},       // after a2: only a3
      {5, std::nullopt, {}},               // fewer assistant messages than the baseline
      {0, std::string(), {"second"}},
      {0, std::string("a2"), {"second"}},
      {0, std::string("a3"), {}},
      {0, std::string("gone"), {"second"}},
  };
  auto snap = thread();
  for (const auto& c : cases)
    EXPECT_EQ(assistant_segment_after(snap, c.baseline, cvg::ReplyCursor::from_stored(c.cursor)), c.segment)
        << c.baseline << " " << c.cursor.value_or("<null>");

  // A retry chain ending in the platform's sentinel keeps both texts, oldest first.
  auto chain = snapshot(false, {msg("user", "q"), msg("assistant", "{call}", "x1"), msg("tool", "r"),
                                msg("assistant", "{call2}", "x2"), msg("assistant", "sentinel", "x3")});
  EXPECT_EQ(assistant_segment_after(chain, 0, cvg::ReplyCursor::thread_start()), (V{"{call2}", "sentinel"}));
  // The segment a caller uses falls back to the answer alone when it does not end with it.
  EXPECT_EQ(turn_segment(chain, 0, cvg::ReplyCursor::thread_start(), "other"), (V{"other"}));
  EXPECT_EQ(turn_segment(chain, 0, cvg::ReplyCursor::thread_start(), "sentinel"), (V{"{call2}", "sentinel"}));
}
