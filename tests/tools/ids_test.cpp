#include "tools/ids.hpp"

#include "core/json.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

using namespace cvg;
using cvg::tools::ToolCall;

const std::vector<ToolCall> kCalls{{"read_file", R"({"path": "a"})"}, {"read_file", R"({"path": "a"})"},
                                   {"write_file", R"({"path": "é", "content": ""})"}};

TEST(StableCallId, ReferenceValues) {
  EXPECT_EQ(tools::stable_call_id("call_", 24, "chat", "scope-1", 0, {"read_file", R"({"path": "a"})"}),
            "call_e029b1c0bd7636a998c61fb7");
  EXPECT_EQ(tools::stable_call_id("fc_", 20, "fc", "resp_abc", 3, {"read_file", R"({"path": "é"})"}),
            "fc_0dcd8a6907fdf184b2d1");
  EXPECT_EQ(tools::stable_call_id("call_", 24, "call", "resp_abc", 3, {"read_file", R"({"path": "é"})"}),
            "call_fecb9613c2f2a5c3846422f6");
}

TEST(ChatToolCalls, ShapeAndIds) {
  const json::array a = tools::to_chat_tool_calls(kCalls, "scope-1");
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(json::dump(a[0]), R"({"id":"call_e029b1c0bd7636a998c61fb7","type":"function",)"
                              R"("function":{"name":"read_file","arguments":"{\"path\": \"a\"}"}})");
  // Identical calls still get distinct ids: the position is part of the digest.
  EXPECT_NE(a[0].at("id"), a[1].at("id"));
  const std::regex id("call_[0-9a-f]{24}");
  for (const auto& c : a) EXPECT_TRUE(std::regex_match(std::string(c.at("id").as_string()), id));
  EXPECT_EQ(tools::to_chat_tool_calls(kCalls, "scope-1"), a);
  EXPECT_TRUE(tools::to_chat_tool_calls({}, "s").empty());
}

TEST(ResponsesFunctionCalls, StableAcrossRendersWithOneScope) {
  const json::array first = tools::to_responses_function_calls(kCalls, "resp_turn", 0);
  const json::array again = tools::to_responses_function_calls(kCalls, "resp_turn", 0);
  EXPECT_EQ(first, again);
  ASSERT_EQ(first.size(), 3u);
  const auto& item = first[2].as_object();
  std::vector<std::string> keys;
  for (const auto& kv : item) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "id", "call_id", "name", "arguments", "status"}));
  EXPECT_EQ(item.at("type"), "function_call");
  EXPECT_EQ(item.at("name"), "write_file");
  EXPECT_EQ(item.at("arguments"), R"({"path": "é", "content": ""})");
  EXPECT_TRUE(std::regex_match(std::string(item.at("id").as_string()), std::regex("fc_[0-9a-f]{20}")));
  EXPECT_TRUE(std::regex_match(std::string(item.at("call_id").as_string()), std::regex("call_[0-9a-f]{24}")));
}

TEST(ResponsesFunctionCalls, StartOffsetShiftsTheIndex) {
  const json::array whole = tools::to_responses_function_calls(kCalls, "resp_turn", 0);
  const json::array tail = tools::to_responses_function_calls({kCalls[2]}, "resp_turn", 2);
  EXPECT_EQ(tail[0], whole[2]);
  const json::array shifted = tools::to_responses_function_calls({kCalls[2]}, "resp_turn", 0);
  EXPECT_NE(shifted[0].at("id"), whole[2].at("id"));
}

TEST(RenderedIds, WithoutScopeUniquePerRender) {
  const json::array r1 = tools::to_responses_function_calls(kCalls);
  const json::array r2 = tools::to_responses_function_calls(kCalls);
  EXPECT_NE(r1[0].at("id"), r2[0].at("id"));
  EXPECT_NE(r1[0].at("call_id"), r2[0].at("call_id"));
  const json::array c1 = tools::to_chat_tool_calls(kCalls);
  const json::array c2 = tools::to_chat_tool_calls(kCalls);
  EXPECT_NE(c1[0].at("id"), c2[0].at("id"));
}

TEST(RenderedIds, SaltsKeepIdKindsApart) {
  const json::array chat = tools::to_chat_tool_calls(kCalls, "same");
  const json::array resp = tools::to_responses_function_calls(kCalls, "same");
  EXPECT_NE(chat[0].at("id"), resp[0].at("call_id"));
}

}  // namespace
