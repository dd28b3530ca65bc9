/*
 * Checks how settings resolve from two sources: rows in the store, and a Settings record that
 * fills in when a row is missing or unusable. The fixture tests overwrite one row repeatedly and
 * compare each resolver's answer with a table of expected values. After each stored value they
 * also compare the combined turn_settings result with the single resolvers, so the two paths
 * cannot drift apart. The last test opens two Stores on one state and checks that writes through
 * one reach resolvers reading through the other.
 */
#include "store/runtime.hpp"

#include "store/test_engine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cvg::runtime {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
// Keeps the map's iteration order, so comparing two results also checks the order of their
// entries.
Pairs pairs(const OrderedMap<std::string>& m) { return Pairs(m.begin(), m.end()); }

class Resolvers : public ::testing::Test {
 protected:
  Resolvers() {
    // The tests never store these names and numbers as rows, so getting one back shows that the
    // record supplied it. tool_relay has only two values, so its own test flips the record
    // instead.
    rec.default_agent = "env-agent";
    rec.model_map = {{"gpt-env", "ag_env"}};
    rec.tool_relay = true;
    rec.poll_interval = 1.5;
    rec.run_timeout = 600;
  }
  // The one-read snapshot applies the same rules as the single reads.
  void expect_snapshot_agrees(const std::string& context) {
    TurnSettings t = turn_settings(st, rec);
    EXPECT_EQ(t.default_agent, default_agent(st, rec)) << context;
    EXPECT_EQ(pairs(t.model_map), pairs(model_map(st, rec))) << context;
    EXPECT_EQ(t.tool_relay, tool_relay(st, rec)) << context;
    EXPECT_EQ(t.poll_interval, poll_interval(st, rec)) << context;
    EXPECT_EQ(t.run_timeout, run_timeout(st, rec)) << context;
  }

  test::FreshStore st;
  Settings rec;
};

TEST_F(Resolvers, DefaultAgent) {
  EXPECT_EQ(default_agent(st, rec), "env-agent");
  expect_snapshot_agrees("no rows");
  // An empty agent row counts as unset, whereas an empty tool_relay row decides for false.
  st.set_setting("default_agent", "");
  EXPECT_EQ(default_agent(st, rec), "env-agent");
  expect_snapshot_agrees("empty agent");
  st.set_setting("default_agent", "stored-agent");
  EXPECT_EQ(default_agent(st, rec), "stored-agent");
  expect_snapshot_agrees("stored agent");
}

TEST_F(Resolvers, ModelMap) {
  // The first four texts are not JSON objects, so the record's map applies whole. A stored object
  // replaces that map without merging: in the last case null is dropped, 7 becomes the text "7",
  // and gpt-env does not appear.
  const std::vector<std::pair<std::string, Pairs>> cases = {
      {"", {{"gpt-env", "ag_env"}}},
      {"not json", {{"gpt-env", "ag_env"}}},
      {"[[\"a\", \"b\"]]", {{"gpt-env", "ag_env"}}},
      {"\"text\"", {{"gpt-env", "ag_env"}}},
      // A stored object wins even when empty or filtered down to nothing.
      {"{}", {}},
      {"{\"x\": \"\", \"\": \"y\"}", {}},
      {"{\"gpt-a\": \"ag_a\", \"gpt-b\": null, \"gpt-c\": 7}", {{"gpt-a", "ag_a"}, {"gpt-c", "7"}}},
  };
  EXPECT_EQ(pairs(model_map(st, rec)), (Pairs{{"gpt-env", "ag_env"}}));
  for (const auto& [stored, expected] : cases) {
    st.set_setting("model_map", stored);
    EXPECT_EQ(pairs(model_map(st, rec)), expected) << stored;
    expect_snapshot_agrees(stored);
  }
}

TEST_F(Resolvers, ToolRelayAnyStoredRowDecides) {
  EXPECT_TRUE(tool_relay(st, rec));
  rec.tool_relay = false;
  EXPECT_FALSE(tool_relay(st, rec));
  const std::vector<std::pair<std::string, bool>> cases = {
      {"1", true}, {"true", true}, {"True", true}, {"", false}, {"0", false}, {"yes", false},
  };
  // Running both record values sets each row against a record that disagrees: "yes" gives false
  // even when the record says true, and "1" gives true when it says false.
  for (bool record : {true, false}) {
    rec.tool_relay = record;
    for (const auto& [stored, expected] : cases) {
      st.set_setting("tool_relay", stored);
      EXPECT_EQ(tool_relay(st, rec), expected) << "'" << stored << "' record=" << record;
      expect_snapshot_agrees("tool_relay '" + stored + "'");
    }
  }
}

TEST_F(Resolvers, PollIntervalAndRunTimeout) {
  EXPECT_EQ(poll_interval(st, rec), 1.5);
  EXPECT_EQ(run_timeout(st, rec), 600.0);
  // nullopt marks text that is not a number as a whole, where each resolver falls back to its own
  // record value: "1s" gives 1.5 and 600. Surrounding blanks are accepted.
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"", std::nullopt}, {"abc", std::nullopt}, {"1s", std::nullopt},
      {"2.5", 2.5},       {" 3 ", 3.0},          {"0", 0.0},  // no range check here
  };
  for (const auto& [stored, expected] : cases) {
    st.set_setting("poll_interval", stored);
    st.set_setting("run_timeout", stored);
    EXPECT_EQ(poll_interval(st, rec), expected.value_or(1.5)) << stored;
    EXPECT_EQ(run_timeout(st, rec), expected.value_or(600.0)) << stored;
    expect_snapshot_agrees(stored);
  }
}

TEST(ResolversShared, ReadThroughSeesWritesOfAnotherConnection) {
  // The admin surface or a command-line process may write through its own
  // connection to the same file; nothing may be cached.
  test::State state;
  store::Store server(state.location());
  store::Store cli(state.location());
  // The record's map starts empty, so the entries seen below can only come from the stored row.
  Settings rec;
  EXPECT_TRUE(model_map(server, rec).empty());
  auto map_seen = [&](const Pairs& want) {
    return test::seen_from_other_store([&] { return pairs(model_map(server, rec)); }, want);
  };
  cli.set_setting("model_map", "{\"gpt-x\": \"ag_1\"}");
  EXPECT_EQ(map_seen(Pairs{{"gpt-x", "ag_1"}}), (Pairs{{"gpt-x", "ag_1"}}));
  // Overwrites a key the server has already read, the case in which a value kept from the earlier
  // read would show.
  cli.set_setting("model_map", "{\"gpt-x\": \"ag_2\"}");
  EXPECT_EQ(map_seen(Pairs{{"gpt-x", "ag_2"}}), (Pairs{{"gpt-x", "ag_2"}}));
  cli.set_setting("tool_relay", "1");
  EXPECT_TRUE(test::seen_from_other_store([&] { return tool_relay(server, rec); }, true));
  cli.set_setting("default_agent", "ag_cli");
  EXPECT_EQ(test::seen_from_other_store([&] { return turn_settings(server, rec).default_agent; }, "ag_cli"),
            "ag_cli");
}

}  // namespace
}  // namespace cvg::runtime
