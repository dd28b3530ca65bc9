#include "upstream/mock.hpp"
#include "support/run_loop.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace cvg::upstream {
namespace {

using cvg::testing::run_loop;

TEST(MockAdapter, ListsItsTwoAgents) {
  MockAdapter m;
  const auto agents = run_loop(m.list_agents());
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_EQ(agents[0].id, "agent_default");
  EXPECT_EQ(agents[0].name, "Default Agent");
  EXPECT_EQ(agents[0].description, "General-purpose Corvantis agent");
  EXPECT_EQ(agents[1].id, "agent_research");
  EXPECT_EQ(agents[1].name, "Researcher");
  EXPECT_EQ(agents[1].description, "Web research specialist");
}

TEST(MockAdapter, AnswersANewThreadAtOnce) {
  MockAdapter m;
  const std::string id = run_loop(m.create_thread("agent_research", "hi", std::nullopt));
  EXPECT_TRUE(std::regex_match(id, std::regex("thr_[0-9a-f]{12}"))) << id;

  const ThreadSnapshot snap = run_loop(m.get_thread(id));
  EXPECT_EQ(snap.thread_id, id);
  EXPECT_FALSE(snap.running);
  ASSERT_EQ(snap.messages.size(), 2u);
  EXPECT_EQ(snap.messages[0].role, "user");
  EXPECT_EQ(snap.messages[0].content, "hi");
  EXPECT_EQ(snap.messages[1].role, "assistant");
  EXPECT_EQ(snap.messages[1].content, "[mock:agent_research] hi");
  // No message ids: callers fall back to counting.
  EXPECT_EQ(reply_cursor_of(snap), ReplyCursor::by_count());
}

TEST(MockAdapter, FollowUpsShowInTheNextSnapshot) {
  MockAdapter m;
  const std::string id = run_loop(m.create_thread("agent_default", "hi", std::nullopt));
  // Counted before the send, so it covers only the first reply. Counted afterwards, it could
  // already include the new one, and the wait would have nothing further to look for.
  const long long before = assistant_count(run_loop(m.get_thread(id)));
  run_loop(m.send_message(id, "again", std::nullopt));

  const ThreadSnapshot snap = run_loop(m.wait_for_reply(id, before, 1.0, 5));
  // Two turns of one user and one assistant message make 4, so index 2 is the second user message.
  ASSERT_EQ(snap.messages.size(), 4u);
  EXPECT_EQ(snap.messages[2].content, "again");
  EXPECT_EQ(last_assistant(snap)->content, "[mock:cont] again");
}

TEST(MockAdapter, ThreadIdsAreDistinct) {
  MockAdapter m;
  // Agent and text are the same in both calls, so an id derived from the input alone would fail
  // here.
  EXPECT_NE(run_loop(m.create_thread("agent_default", "a", std::nullopt)),
            run_loop(m.create_thread("agent_default", "a", std::nullopt)));
}

TEST(MockAdapter, UnknownThreadsAreAnError) {
  MockAdapter m;
  EXPECT_THROW(run_loop(m.get_thread("thr_missing")), std::out_of_range);
  EXPECT_THROW(run_loop(m.send_message("thr_missing", "x", std::nullopt)), std::out_of_range);
  // This is a plain call and throws directly, without a loop to run it.
  EXPECT_THROW(m.thread_attachments("thr_missing"), std::out_of_range);
}

TEST(MockAdapter, RecordsAttachmentsPerThread) {
  MockAdapter m;
  const std::string bare = run_loop(m.create_thread("agent_default", "a", std::nullopt));
  EXPECT_TRUE(m.thread_attachments(bare).empty());

  const std::string id = run_loop(m.create_thread("agent_default", "a", AttachmentIds{"f1"}));
  run_loop(m.send_message(id, "b", AttachmentIds{"f2", "f3"}));
  // A message without attachments must neither add to the list nor clear what earlier messages
  // recorded.
  run_loop(m.send_message(id, "c", std::nullopt));
  EXPECT_EQ(m.thread_attachments(id), (AttachmentIds{"f1", "f2", "f3"}));
}

TEST(MockAdapter, UploadsAttachments) {
  MockAdapter m;
  const auto id = run_loop(m.create_attachment("cat.png", "image/png", std::string(10, 'x')));
  // The upload yields an optional id, which must hold a value before it is dereferenced below.
  ASSERT_TRUE(id);
  EXPECT_TRUE(std::regex_match(*id, std::regex("file_mock_[0-9a-f]{8}"))) << *id;
  ASSERT_EQ(m.attachments().size(), 1u);
  EXPECT_EQ(m.attachments()[0].id, *id);
  EXPECT_EQ(m.attachments()[0].file_name, "cat.png");
  EXPECT_EQ(m.attachments()[0].mime_type, "image/png");
  EXPECT_EQ(m.attachments()[0].bytes, 10u);
}

TEST(MockAdapter, FailureSwitchFailsUploads) {
  MockAdapter m;
  m.fail_attachments = true;
  try {
    run_loop(m.create_attachment("cat.png", "image/png", "x"));
    FAIL() << "upload succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "mock attachment upload failure");
  }
  // A failed upload must not leave a record behind.
  EXPECT_TRUE(m.attachments().empty());
}

TEST(MockAdapter, OneShotRun) {
  MockAdapter m;
  const ThreadSnapshot snap = run_loop(m.run_sync("agent_default", "hello", 1.0, 5));
  EXPECT_EQ(last_assistant(snap)->content, "[mock:agent_default] hello");
}

}  // namespace
}  // namespace cvg::upstream
