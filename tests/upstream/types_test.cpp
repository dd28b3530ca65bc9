#include "upstream/scripted_adapter.hpp"
#include "upstream/types.hpp"

#include <gtest/gtest.h>

namespace cvg::upstream {
namespace {

using testing::msg;
using testing::snapshot;

ThreadMessage tool_only(std::string id) {
  ThreadMessage m = msg("assistant", "", std::move(id));
  m.tool_events.push_back(ToolEvent{"te_1", "web_search", boost::json::string("q"), std::nullopt});
  return m;
}

TEST(LastAssistant, SkipsATrailingToolOnlyMessage) {
  auto snap = snapshot(false, {msg("user", "hi", "u1"), msg("assistant", "the answer", "a1"),
                               tool_only("a2")});
  const ThreadMessage* last = last_assistant(snap);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->id, "a1");
  // The cursor still points at the very last assistant message.
  EXPECT_EQ(reply_cursor_of(snap), ReplyCursor::after("a2"));
}

TEST(LastAssistant, AllBlankFallsBackToTheLastAssistantMessage) {
  auto snap = snapshot(false, {msg("assistant", "  \n", "a1"), msg("user", "more"),
                               tool_only("a2"), msg("user", "x")});
  const ThreadMessage* last = last_assistant(snap);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->id, "a2");
  EXPECT_EQ(last->tool_events.size(), 1u);
}

TEST(LastAssistant, NoneWithoutAssistantMessages) {
  EXPECT_EQ(last_assistant(snapshot(false, {})), nullptr);
  EXPECT_EQ(last_assistant(snapshot(false, {msg("user", "hi"), msg("system", "s")})), nullptr);
}

TEST(LastAssistant, OnlyTheAssistantRoleCounts) {
  auto snap = snapshot(false, {msg("assistant", "one", "a1"), msg("user", "later text")});
  EXPECT_EQ(last_assistant(snap)->id, "a1");
}

TEST(ReplyCursorOf, CapturedFromTheSnapshot) {
  EXPECT_EQ(reply_cursor_of(snapshot(false, {msg("user", "hi")})), ReplyCursor::thread_start());
  EXPECT_EQ(reply_cursor_of(snapshot(false, {msg("assistant", "a", "a1"), msg("user", "u")})),
            ReplyCursor::after("a1"));
  // A backend without message ids gives no cursor: the caller counts instead.
  EXPECT_EQ(reply_cursor_of(snapshot(false, {msg("assistant", "a")})), ReplyCursor::by_count());
}

TEST(AssistantCount, CountsAssistantRoleOnly) {
  auto snap = snapshot(false, {msg("user", "u"), msg("assistant", ""), msg("tool", "t"),
                               msg("assistant", "x")});
  EXPECT_EQ(assistant_count(snap), 2);
  EXPECT_EQ(assistant_count(snapshot(false, {})), 0);
}

struct NewReplyCase {
  const char* name;
  std::vector<std::string> assistant_ids;  // one assistant message per id, user messages between
  ReplyCursor cursor;
  long long baseline;
  bool expected;
};

TEST(HasNewReply, Table) {
  const NewReplyCase cases[] = {
      {"empty cursor, one reply", {"a1"}, ReplyCursor::thread_start(), 0, true},
      {"empty cursor, no reply", {}, ReplyCursor::thread_start(), 0, false},
      {"cursor is the last reply", {"a1", "a2"}, ReplyCursor::after("a2"), 0, false},
      {"cursor followed by a reply", {"a1", "a2"}, ReplyCursor::after("a1"), 0, true},
      {"cursor out of the window", {"a7", "a8"}, ReplyCursor::after("a1"), 0, true},
      {"cursor out of the window, nothing there", {}, ReplyCursor::after("a1"), 0, false},
      {"count: three over baseline two", {"", "", ""}, ReplyCursor::by_count(), 2, true},
      {"count: two at baseline two", {"", ""}, ReplyCursor::by_count(), 2, false},
      {"count: first reply", {""}, ReplyCursor::by_count(), 0, true},
      {"count ignores ids", {"a1", "a2"}, ReplyCursor::by_count(), 2, false},
      {"cursor ignores the baseline", {"a1"}, ReplyCursor::after("a1"), -5, false},
  };
  for (const auto& c : cases) {
    std::vector<ThreadMessage> messages{msg("user", "start")};
    for (const auto& id : c.assistant_ids) {
      messages.push_back(msg("assistant", "reply " + id, id));
      messages.push_back(msg("user", "next"));
    }
    EXPECT_EQ(has_new_reply(snapshot(false, messages), c.cursor, c.baseline), c.expected) << c.name;
  }
}

TEST(ReplyCursorStoredForm, RoundTripsAndAnEmptyIdCounts) {
  const ReplyCursor cases[] = {ReplyCursor::by_count(), ReplyCursor::thread_start(), ReplyCursor::after("m_7")};
  for (const auto& c : cases) EXPECT_EQ(ReplyCursor::from_stored(c.stored()), c);
  EXPECT_EQ(ReplyCursor::by_count().stored(), std::nullopt);
  EXPECT_EQ(ReplyCursor::thread_start().stored(), std::optional<std::string>(""));
  EXPECT_EQ(ReplyCursor::after(""), ReplyCursor::by_count());
  EXPECT_NE(ReplyCursor::thread_start(), ReplyCursor::by_count());
}

}  // namespace
}  // namespace cvg::upstream
