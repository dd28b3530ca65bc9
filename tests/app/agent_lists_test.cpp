// Agent lists across gateway processes on one state file: provisioning
// announced through one drops the cached lists of the other at its next look,
// and a look with nothing announced drops nothing.
#include "app/agent_lists.hpp"
#include "app/admin_support.hpp"
#include "support/gateway_loop.hpp"
#include "upstream/mock.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>

namespace cvg::app {
namespace {

using namespace admin_testing;

class CountingDrops : public upstream::MockAdapter {
 public:
  void invalidate_agents_cache() override { ++drops; }
  int drops = 0;
};

TEST(AgentLists, AChangeAnnouncedThroughOneGatewayDropsTheOthersListsOnce) {
  std::string dir = (std::filesystem::temp_directory_path() / "cvg-agents-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  Settings s = mock_settings();
  s.state_path = dir + "/state.db";
  auto one_adapter = std::make_shared<CountingDrops>();
  auto other_adapter = std::make_shared<CountingDrops>();
  {
    auto one = create_app(s, one_adapter);
    auto other = create_app(s, other_adapter);
    follow_agents_generation(*other);
    const int settled = other_adapter->drops;
    follow_agents_generation(*other);
    EXPECT_EQ(other_adapter->drops, settled) << "nothing announced, nothing dropped";

    cvg::testing::run_gateway_loop(announce_agents_changed(*one));
    EXPECT_GT(one_adapter->drops, 0) << "the announcing gateway drops its own at once";
    follow_agents_generation(*other);
    EXPECT_EQ(other_adapter->drops, settled + static_cast<int>(other->pool.ids().size()));
    follow_agents_generation(*other);
    EXPECT_EQ(other_adapter->drops, settled + static_cast<int>(other->pool.ids().size())) << "once per change";
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace cvg::app
