#include "wire/events.hpp"

#include "core/json.hpp"
#include "wire/objects.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cvg::wire {
namespace {

using namespace std::string_literals;
using tools::ToolCall;

std::vector<std::string> names_of(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.name);
  return out;
}

std::string frames(const std::vector<Event>& events) {
  std::string out;
  for (const auto& e : events) out += sse_frame(e);
  return out;
}

TEST(Framing, EventHeartbeatTerminator) {
  json::object p;
  p["type"] = "x.y";
  p["n"] = 1;
  p["list"] = json::array{1, "a"};
  EXPECT_EQ(sse_frame("x.y", p), "event: x.y\ndata: {\"type\": \"x.y\", \"n\": 1, \"list\": [1, \"a\"]}\n\n");
  EXPECT_EQ(sse_heartbeat(), ": ping\n\n");
  EXPECT_EQ(sse_terminator(), "data: [DONE]\n\n");
}

TEST(Framing, NonAsciiIsEscaped) {
  const Event e = text_delta_event("msg_1", 0, 1, "h\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\x94");
  EXPECT_EQ(sse_frame(e),
            "event: response.output_text.delta\n"
            "data: {\"type\": \"response.output_text.delta\", \"sequence_number\": 1, \"item_id\": \"msg_1\", "
            "\"output_index\": 0, \"content_index\": 0, \"delta\": \"h\\u00e9 \\ud83d\\ude00 \\u2014\", "
            "\"logprobs\": []}\n\n");
}

// A text turn's message events, the whole wire text checked byte for byte.
TEST(TextTurn, WholeStream) {
  const std::string scope = turn_scope("thr_1", 0, cvg::ReplyCursor::thread_start());
  const json::array output = build_output(scope, "Hi \xC3\xA9", {});
  const std::string id = message_id(scope, 0);
  ASSERT_EQ(json::str_or(output[0], "id"), id);

  const std::string part_empty = R"({"type": "output_text", "text": "", "annotations": []})";
  const std::string part_full = R"({"type": "output_text", "text": "Hi \u00e9", "annotations": []})";
  const std::string item_done = R"({"id": ")" + id + R"(", "type": "message", "status": "completed", "role": "assistant", "content": [)" + part_full + "]}";
  const std::string expected =
      "event: response.output_item.added\n"
      R"(data: {"type": "response.output_item.added", "sequence_number": 1, "output_index": 0, "item": {"id": ")" + id +
      R"(", "type": "message", "status": "in_progress", "role": "assistant", "content": []}})"
      "\n\n"
      "event: response.content_part.added\n"
      R"(data: {"type": "response.content_part.added", "sequence_number": 2, "item_id": ")" + id +
      R"(", "output_index": 0, "content_index": 0, "part": )" + part_empty + "}\n\n"
      "event: response.output_text.delta\n"
      R"(data: {"type": "response.output_text.delta", "sequence_number": 3, "item_id": ")" + id +
      R"(", "output_index": 0, "content_index": 0, "delta": "Hi \u00e9", "logprobs": []})"
      "\n\n"
      "event: response.output_text.done\n"
      R"(data: {"type": "response.output_text.done", "sequence_number": 4, "item_id": ")" + id +
      R"(", "output_index": 0, "content_index": 0, "text": "Hi \u00e9", "logprobs": []})"
      "\n\n"
      "event: response.content_part.done\n"
      R"(data: {"type": "response.content_part.done", "sequence_number": 5, "item_id": ")" + id +
      R"(", "output_index": 0, "content_index": 0, "part": )" + part_full + "}\n\n"
      "event: response.output_item.done\n"
      R"(data: {"type": "response.output_item.done", "sequence_number": 6, "output_index": 0, "item": )" + item_done + "}\n\n";
  EXPECT_EQ(frames(emit_events_for_output(output)), expected);
}

// The events that carry a response carry the object they are given whole.
TEST(ResponseEvents, CarryTheWholeObject) {
  json::object response;
  response["id"] = "resp_a";
  response["status"] = "completed";
  const std::vector<std::pair<Event, std::string>> cases{{response_created_event(response), "response.created"},
                                                         {response_completed_event(response), "response.completed"},
                                                         {response_failed_event(response), "response.failed"}};
  for (const auto& [event, name] : cases) {
    EXPECT_EQ(event.name, name);
    EXPECT_EQ(json::dump(event.payload), R"({"type":")" + name + R"(","sequence_number":0,"response":)" +
                                             json::dump(response) + "}");
  }
}

TEST(ToolTurn, TwoCallsThenTrailingText) {
  const std::string scope = turn_scope("thr_1", 2, cvg::ReplyCursor::after("m_7"));
  const std::vector<ToolCall> calls{{"read", R"({"path": "a"})"}, {"write", R"({"path": "b", "text": "é"})"}};
  const json::array output = build_output(scope, "Working on it.", calls);
  ASSERT_EQ(output.size(), 3u);
  const std::vector<Event> events = emit_events_for_output(output);

  EXPECT_EQ(names_of(events),
            (std::vector<std::string>{
                "response.output_item.added", "response.function_call_arguments.delta",
                "response.function_call_arguments.done", "response.output_item.done",
                "response.output_item.added", "response.function_call_arguments.delta",
                "response.function_call_arguments.done", "response.output_item.done",
                "response.output_item.added", "response.content_part.added", "response.output_text.delta",
                "response.output_text.done", "response.content_part.done", "response.output_item.done"}));
  const std::vector<int> indexes{0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2};
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(json::str_or(events[i].payload, "type"), events[i].name) << i;
    EXPECT_EQ(events[i].payload.at("output_index").to_number<int>(), indexes[i]) << i;
    // Every event is numbered, in order, from 1.
    EXPECT_EQ(events[i].payload.at("sequence_number"), static_cast<std::int64_t>(i + 1)) << i;
  }

  // Function call events reuse the stored ids.
  const std::string fc0 = json::str_or(output[0], "id");
  const std::string call0 = json::str_or(output[0], "call_id");
  EXPECT_EQ(sse_frame(events[0]),
            "event: response.output_item.added\ndata: {\"type\": \"response.output_item.added\", \"sequence_number\": 1, "
            "\"output_index\": 0, \"item\": {\"type\": \"function_call\", \"id\": \"" + fc0 + "\", \"call_id\": \"" + call0 +
            "\", \"name\": \"read\", \"arguments\": \"\", \"status\": \"in_progress\"}}\n\n");
  EXPECT_EQ(sse_frame(events[1]),
            "event: response.function_call_arguments.delta\ndata: {\"type\": \"response.function_call_arguments.delta\", "
            "\"sequence_number\": 2, \"item_id\": \"" + fc0 + "\", \"output_index\": 0, \"delta\": \"{\\\"path\\\": \\\"a\\\"}\"}\n\n");
  EXPECT_EQ(sse_frame(events[2]),
            "event: response.function_call_arguments.done\ndata: {\"type\": \"response.function_call_arguments.done\", "
            "\"sequence_number\": 3, \"item_id\": \"" + fc0 + "\", \"output_index\": 0, \"arguments\": \"{\\\"path\\\": \\\"a\\\"}\"}\n\n");
  EXPECT_EQ(sse_frame(events[3]),
            "event: response.output_item.done\ndata: {\"type\": \"response.output_item.done\", \"sequence_number\": 4, "
            "\"output_index\": 0, \"item\": {\"type\": \"function_call\", \"id\": \"" + fc0 + "\", \"call_id\": \"" + call0 +
            "\", \"name\": \"read\", \"arguments\": \"{\\\"path\\\": \\\"a\\\"}\", \"status\": \"completed\"}}\n\n");
  EXPECT_EQ(events[5].payload.at("delta"), R"({"path": "b", "text": "é"})");
  EXPECT_NE(sse_frame(events[5]).find("\\u00e9"), std::string::npos);

  // The message hashes index 2 and keeps its stored id in every event.
  const std::string mid = message_id(scope, 2);
  EXPECT_EQ(output[2].at("id"), json::value(mid));
  EXPECT_EQ(events[8].payload.at("item").at("id"), json::value(mid));
  for (std::size_t i = 9; i < 13; ++i) EXPECT_EQ(events[i].payload.at("item_id"), json::value(mid)) << i;
  EXPECT_EQ(events[13].payload.at("item").at("id"), json::value(mid));
  EXPECT_EQ(events[10].payload.at("delta"), "Working on it.");

  // The stored call items are completed.
  EXPECT_EQ(output[0].at("status"), "completed");
}

TEST(ToolTurn, CallsOnly) {
  const std::string scope = turn_scope("thr_1", 0, cvg::ReplyCursor::thread_start());
  const json::array output = build_output(scope, "", {{"f", "{}"}});
  const std::vector<Event> events = emit_events_for_output(output);
  ASSERT_EQ(events.size(), 4u);
}

TEST(EmptyReply, NoDeltaAndNullOutputText) {
  const std::string scope = turn_scope("thr_1", 0, cvg::ReplyCursor::thread_start());
  const json::array output = build_output(scope, "", {});
  const std::vector<Event> events = emit_events_for_output(output);
  EXPECT_EQ(names_of(events), (std::vector<std::string>{"response.output_item.added", "response.content_part.added",
                                                        "response.output_text.done", "response.content_part.done",
                                                        "response.output_item.done"}));
  EXPECT_EQ(events[2].payload.at("text"), "");
  EXPECT_EQ(json::dump(events[4].payload.at("item").at("content")),
            R"([{"type":"output_text","text":"","annotations":[]}])");
}

TEST(LiveShape, OpeningAndClosingEventsMatchTheWholeOutput) {
  // The live streamer opens, sends deltas, closes; with one delta of the whole
  // text it gives exactly the events of the canonical output.
  const std::string scope = turn_scope("thr", 0, cvg::ReplyCursor::thread_start());
  const std::string id = message_id(scope, 0);
  std::vector<Event> live = message_opening_events(0, id);
  live.push_back(text_delta_event(id, 0, 1, "abc"));
  for (auto& e : message_closing_events(0, id, "abc")) live.push_back(std::move(e));
  // Numbered as the stream's writer numbers them.
  for (std::size_t i = 0; i < live.size(); ++i) set_sequence_number(live[i], static_cast<std::int64_t>(i + 1));
  const json::array output{message_item(id, "abc")};
  EXPECT_EQ(frames(live), frames(emit_events_for_output(output)));
}

TEST(Emit, OtherItemKindsGiveNothingAndEveryEventIsNumbered) {
  const json::array output{json::parse(R"({"type": "reasoning", "id": "rs_1"})"), message_item("msg_a", "x"),
                           message_item("msg_b", "y")};
  const std::vector<Event> events = emit_events_for_output(output, 5);
  ASSERT_EQ(events.size(), 12u);
  EXPECT_EQ(events[0].payload.at("output_index"), 1);
  for (std::size_t i = 0; i < events.size(); ++i)
    EXPECT_EQ(events[i].payload.at("sequence_number"), static_cast<std::int64_t>(5 + i)) << i;
}

}  // namespace
}  // namespace cvg::wire
