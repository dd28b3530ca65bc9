// State that two gateway processes on one file must see alike: the
// recent-requests ring (bounded, newest first), the one capture at a time,
// and the agent-list generation.
#include "store/agents_generation.hpp"
#include "store/capture_state.hpp"
#include "store/recent_requests.hpp"
#include "store/state_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace cvg::store {
namespace {

class SharedState : public test::StateFile {
 protected:
  // The base class is constructed first, so the state and st already exist when the second Store
  // opens on them.
  SharedState() : other(open()) {}
  std::unique_ptr<Store> other;
};

// Only the timestamp and pid vary, so a test can tell from them which entry survived and which
// store wrote it.
RecentRequest entry(std::int64_t n, std::int64_t pid) {
  return RecentRequest{n, "GET", "/v1/models", 200, "-", "-", 0, pid};
}

TEST_F(SharedState, TheRingHoldsTheNewestEntriesOfBothStores) {
  std::vector<RecentRequest> a, b;
  // 400 entries go in, and the ring keeps timestamps 399 down to 100: all 200 from the second
  // store and the newest 100 from the first. Trimming therefore has to count both stores' rows
  // together.
  for (int i = 0; i < 200; ++i) a.push_back(entry(i, 1));
  for (int i = 200; i < 400; ++i) b.push_back(entry(i, 2));
  record_recent_requests(*st, a);
  record_recent_requests(*other, b);
  EXPECT_EQ(scalar("SELECT count(*) FROM recent_requests"), kRecentRequests);
  const auto seen = list_recent_requests(*st);
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kRecentRequests));
  EXPECT_EQ(seen.front().ts, 399);
  EXPECT_EQ(seen.front().pid, 2);
  EXPECT_EQ(seen.back().ts, 100);
  EXPECT_EQ(seen.back().pid, 1);
  EXPECT_EQ(list_recent_requests(*other, 5).size(), 5u);
}

TEST_F(SharedState, OneCaptureAtATimeAcrossStores) {
  // A running record counts only while its process exists, so the test uses its own live pid.
  // Otherwise the second begin_capture could succeed.
  const std::int64_t self = ::getpid();
  ASSERT_TRUE(begin_capture(*st, {"running", "opening", self}));
  EXPECT_FALSE(begin_capture(*other, {"running", "opening", self})) << "the other store sees it running";
  EXPECT_EQ(read_capture(*other).message, "opening");
  // A finished status frees the slot, so the other store can begin next even though this pid is
  // still alive.
  write_capture(*st, {"done", "saved", self});
  EXPECT_EQ(read_capture(*other).status, "done");
  EXPECT_TRUE(begin_capture(*other, {"running", "again", self}));
}

TEST_F(SharedState, ACaptureOfAProcessThatIsGoneReadsIdleAndMayStartAgain) {
  // The child leaves through _exit, which skips the exit handlers inherited from the test process.
  // It must also be reaped before its pid is used, because an unreaped child still occupies its
  // pid.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(begin_capture(*st, {"running", "opening", child}));
  EXPECT_EQ(read_capture(*other).status, "idle");
  EXPECT_TRUE(begin_capture(*other, {"running", "mine", ::getpid()}));
  // A run that replaced itself keeps its pid: its own old record is cleared.
  clear_capture_of(*st, ::getpid());
  EXPECT_EQ(read_capture(*other).status, "idle");
}

TEST_F(SharedState, TheAgentsGenerationMovesForTheOtherStoreAtOnce) {
  // Reading through the other store before the bump gives it an older value that it must then let
  // go of.
  const std::string before = agents_generation(*other);
  bump_agents_generation(*st);
  const std::string once = agents_generation(*st);
  EXPECT_NE(once, before);
  EXPECT_EQ(test::seen_from_other_store([&] { return agents_generation(*other); }, once), once);
  // Bumping from the second store must move on from the first store's value, so that both again
  // agree on a new one.
  bump_agents_generation(*other);
  const std::string twice = agents_generation(*other);
  EXPECT_NE(twice, once);
  EXPECT_EQ(test::seen_from_other_store([&] { return agents_generation(*st); }, twice), twice);
}

}  // namespace
}  // namespace cvg::store
