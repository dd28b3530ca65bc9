// The mock agent's tool protocol: the call it writes is the one the gateway's
// own analysis accepts, and a tool result gets a short text.
#include "tools/analysis.hpp"
#include "tools/directive.hpp"
#include "upstream/mock.hpp"
#include "upstream/mock_tools.hpp"
#include "support/run_loop.hpp"

#include <gtest/gtest.h>

namespace cvg::upstream {
namespace {

using cvg::testing::run_loop;

json::value tools_with(std::string_view parameters) {
  return json::parse(R"([{"type":"function","function":{"name":"first","description":"says params={x} too","parameters":)" +
                     std::string(parameters) + R"(}},{"type":"function","name":"second","parameters":{}}])");
}

TEST(MockTools, ArgumentsFillTheRequiredMembersWithPlaceholdersOfTheirType) {
  struct Case {
    const char* schema;
    const char* arguments;
  };
  const Case cases[] = {
      {R"({"type":"object","properties":{"city":{"type":"string"},"days":{"type":"integer"}},"required":["city"]})",
       R"({"city":"example"})"},
      {R"({"type":"object","properties":{"unit":{"type":"string","enum":["celsius","kelvin"]},"n":{"type":"number"},)"
       R"("on":{"type":"boolean"},"tags":{"type":"array","items":{"type":"string"},"minItems":1},)"
       R"("opt":{"type":["null","integer"]},"k":{"const":"fixed"}},"required":["unit","n","on","tags","opt","k"]})",
       R"({"unit":"celsius","n":1.5,"on":true,"tags":["example"],"opt":1,"k":"fixed"})"},
      {R"({"type":"object","properties":{"where":{"type":"object","properties":{"lat":{"type":"number"},)"
       R"("name":{"type":"string"}},"required":["lat"]}},"required":["where","missing"]})",
       R"({"where":{"lat":1.5},"missing":"example"})"},
      {R"({"type":"object","properties":{}})", R"({})"},
      {R"({})", R"({})"},
  };
  for (const auto& c : cases) {
    const json::value tools = tools_with(c.schema);
    const std::string prompt = "what now?" + tools::tools_directive(tools);
    auto listed = tools::first_listed_tool(prompt);
    ASSERT_TRUE(listed) << c.schema;
    EXPECT_EQ(listed->name, "first");
    auto reply = tool_reply(prompt, *listed);
    ASSERT_TRUE(reply && reply->call) << c.schema;
    // The gateway's analysis reads it as a valid call of the first tool.
    auto analysis = tools::analyze_tool_reply(reply->text, tools);
    ASSERT_EQ(analysis.calls.size(), 1u) << c.schema << " → " << reply->text << " " << analysis.problem.value_or("");
    EXPECT_EQ(analysis.calls[0].name, "first");
    EXPECT_EQ(json::parse(analysis.calls[0].arguments), json::parse(c.arguments)) << c.schema;
  }
}

TEST(MockTools, ToolResultsGetATextAndNewUserTextsACall) {
  struct Case {
    const char* message;
    std::optional<std::string> result;  // the output the reply names; nullopt: a call
  };
  const Case cases[] = {
      {"User: weather?\nAssistant (called tool first [c1]): {}\nTool result (c1): sunny, 31°C", "sunny, 31°C"},
      {"[Tool results] The tool call(s) you requested have been executed. Results:\n- call c1: 42\n- call c2: done\n"
       "If these results are enough, reply.",
       "done"},
      {"[Tool results] ...:\n- call c1: 42\nIf these results are enough, reply.\n\nUser: and tomorrow?", std::nullopt},
      {"Tool result (c1): sunny\nUser: and tomorrow?", std::nullopt},
      {"just a question", std::nullopt},
  };
  const tools::ListedTool tool{"first", json::parse(R"({"type":"object"})")};
  for (const auto& c : cases) {
    auto reply = tool_reply(std::string(c.message) + tools::tools_directive(tools_with("{}")), tool);
    ASSERT_TRUE(reply) << c.message;
    if (c.result) {
      EXPECT_FALSE(reply->call) << c.message;
      EXPECT_EQ(reply->text, "the tool answered: " + *c.result) << c.message;
    } else {
      EXPECT_TRUE(reply->call) << c.message;
      EXPECT_EQ(reply->text, R"({"name": "first", "arguments": {}})");
    }
  }
}

TEST(MockAdapter, CallsTheFirstToolOnAThreadThatListsToolsAndEchoesOtherwise) {
  MockAdapter m;
  const json::value tools = tools_with(R"({"type":"object","properties":{"q":{"type":"string"}},"required":["q"]})");
  const std::string id = run_loop(m.create_thread("agent_default", "find it" + tools::tools_directive(tools), std::nullopt));
  EXPECT_EQ(last_assistant(run_loop(m.get_thread(id)))->content, R"({"name": "first", "arguments": {"q": "example"}})");
  // The follow-up carries no directive: the thread's tools still count.
  run_loop(m.send_message(id, "Tool result (c1): found", std::nullopt));
  EXPECT_EQ(last_assistant(run_loop(m.get_thread(id)))->content, "[mock:cont] the tool answered: found");
  run_loop(m.send_message(id, "User: once more", std::nullopt));
  EXPECT_EQ(last_assistant(run_loop(m.get_thread(id)))->content, R"({"name": "first", "arguments": {"q": "example"}})");
  // A message holding a call text of its own is echoed, as on a thread without tools.
  const std::string scripted = R"({"name": "second", "arguments": {}})";
  const std::string other = run_loop(m.create_thread("agent_default", scripted + tools::tools_directive(tools), std::nullopt));
  EXPECT_TRUE(last_assistant(run_loop(m.get_thread(other)))->content.starts_with("[mock:agent_default] " + scripted));
  const std::string plain = run_loop(m.create_thread("agent_default", "Tool result (c1): x", std::nullopt));
  EXPECT_EQ(last_assistant(run_loop(m.get_thread(plain)))->content, "[mock:agent_default] Tool result (c1): x");
}

}  // namespace
}  // namespace cvg::upstream
