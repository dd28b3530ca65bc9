/*
 * Feeds literal bodies and JSON texts to the parsing functions and compares the values or errors
 * that come back, without a network or coroutines. The tests follow an answer inwards: a body
 * becomes a JSON-RPC message, the message a result, the result a tool payload, and the payload
 * agents, a thread id, messages or a snapshot. Each stage gets its own literal input instead of
 * the output of the stage before, so a failure points at one function.
 */
#include "upstream/errors.hpp"
#include "upstream/mcp_parse.hpp"

#include <gtest/gtest.h>

namespace cvg::upstream {
namespace {

// Expected values go through the same parser, so comparisons are about JSON values and not about
// spacing.
json::value J(const char* text) { return json::parse(text); }

// Catches McpError alone; a different exception leaves the function and fails the test by itself.
// The fixed text at the end makes a call that does not throw visible in the comparison.
std::string mcp_error_text(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const McpError& e) {
    return e.what();
  }
  return "(no McpError)";
}

struct BodyCase {
  const char* name;
  const char* content_type;
  const char* body;
  const char* message;  // the JSON-RPC message expected
};

TEST(ParseSseOrJson, ReadsTheMessageFromEventStreamsAndJsonBodies) {
  // Each data line is parsed by itself and the last one that is valid JSON wins. With {"n":1},
  // {broken and {"n":2} the result is {"n":2}; [DONE] is not JSON, so it does not displace the
  // message before it. An object spread over two data lines is therefore lost and gives the empty
  // map, as does a stream without usable data.
  const BodyCase cases[] = {
      {"event stream with [DONE]", "text/event-stream",
       "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":\"1\",\"result\":{\"ok\":true}}\ndata: [DONE]\n\n",
       R"({"jsonrpc":"2.0","id":"1","result":{"ok":true}})"},
      {"the last data line that parses wins", "text/event-stream; charset=utf-8",
       "data: {\"n\":1}\r\n\r\ndata: {broken\r\ndata: {\"n\":2}\r\n", R"({"n":2})"},
      {"data lines are not joined", "text/event-stream", "data: {\"a\":\ndata: 1}\n", "{}"},
      {"bare CR line endings", "text/event-stream",
       "event: message\rdata: {\"n\":1}\rdata: [DONE]\r\r", R"({"n":1})"},
      {"bare CR ends the last data line", "text/event-stream", ": hi\rdata: {\"n\":1}\rdata: {\"n\":2}\r", R"({"n":2})"},
      {"CR, LF and CR LF mixed", "text/event-stream", "data: {\"n\":1}\r\ndata: {\"n\":2}\rdata: {\"n\":3}\nevent: end\r",
       R"({"n":3})"},
      {"lines split by CR are not joined", "text/event-stream", "data: {\"a\":\rdata: 1}\r", "{}"},
      {"no parseable data line", "text/event-stream", "event: ping\n: comment\ndata:\n", "{}"},
      {"blank-padded data", "Text/Event-Stream", "   data:    {\"x\":[1]}   \n", R"({"x":[1]})"},
      {"json body", "application/json", "  {\"result\":3}\n", R"({"result":3})"},
      {"empty json body", "application/json", "   ", "{}"},
      {"no content type", "", "[1,2]", "[1,2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_sse_or_json(c.content_type, c.body), J(c.message));
  }
}

TEST(ParseSseOrJson, ABodyThatIsNotJsonIsAnMcpError) {
  // The code is the one JSON-RPC defines for parse errors, and the start of the body is quoted so
  // that a gateway's error page can be recognised.
  EXPECT_EQ(mcp_error_text([] { parse_sse_or_json("text/html", "<html>gateway error</html>"); }),
            "MCP error -32700: the platform answered with a body that is not JSON: <html>gateway error</html>");
}

TEST(RpcResult, ReturnsTheResultOrRaisesTheError) {
  EXPECT_EQ(rpc_result(J(R"({"result":{"a":1}})")), J(R"({"a":1})"));
  // A message with neither result nor error yields null instead of raising.
  EXPECT_TRUE(rpc_result(J("{}")).is_null());
  EXPECT_TRUE(rpc_result(J(R"({"error":{},"result":null})")).is_null());  // an empty error is not truthy

  try {
    rpc_result(J(R"({"error":{"code":-32602,"message":"Invalid params","data":{"field":"x"}}})"));
    FAIL() << "no McpError";
  } catch (const McpError& e) {
    EXPECT_EQ(e.code, -32602);
    EXPECT_EQ(e.message, "Invalid params");
    EXPECT_EQ(e.data, J(R"({"field":"x"})"));
    EXPECT_STREQ(e.what(), "MCP error -32602: Invalid params");
  }
  // An error without code and message is still an error; -1 and "unknown" stand in for the two.
  EXPECT_EQ(mcp_error_text([] { rpc_result(J(R"({"error":{"detail":"x"}})")); }), "MCP error -1: unknown");
  // Codes beyond an int are unknown codes, whatever their JSON number form.
  for (const char* code : {"-320044444444444444400004444144440", "4294967296", "-1e40", "1e999", "18446744073709551615"})
    EXPECT_EQ(mcp_error_text([&] { rpc_result(J((std::string(R"({"error":{"code":)") + code + R"(,"message":"m"}})").c_str())); }),
              "MCP error -1: m") << code;
  // A whole number written as a fraction is still accepted as the code.
  EXPECT_EQ(mcp_error_text([] { rpc_result(J(R"({"error":{"code":-32000.0,"message":"m"}})")); }), "MCP error -32000: m");
}

struct ToolResultCase {
  const char* name;
  const char* result;
  const char* unwrapped;
};

TEST(ParseToolResult, UnwrapsStructuredContentJsonTextOrText) {
  // The order of preference is structured content that is not null, then the text blocks, then the
  // map itself. In the joining case the image and the empty text are left out: "one", "" and "two"
  // give "one\ntwo", with a single line break.
  const ToolResultCase cases[] = {
      {"structured content wins", R"({"structuredContent":{"a":1},"content":[{"type":"text","text":"{\"b\":2}"}]})",
       R"({"a":1})"},
      {"text block holding JSON", R"({"content":[{"type":"text","text":"{\"threadId\":\"t1\"}"}]})",
       R"({"threadId":"t1"})"},
      {"text blocks that are not JSON are joined",
       R"({"content":[{"type":"text","text":"one"},{"type":"image","data":"x"},{"type":"text","text":""},{"type":"text","text":"two"}]})",
       R"("one\ntwo")"},
      {"null structured content is skipped", R"({"structuredContent":null,"content":[{"type":"text","text":"[1]"}]})",
       "[1]"},
      {"no text: the map itself", R"({"content":[],"other":1})", R"({"content":[],"other":1})"},
      {"null counts as an empty map", "null", "{}"},
      {"a list stays a list", R"([1,2])", "[1,2]"},
      {"a string stays a string", R"("plain")", R"("plain")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_tool_result(J(c.result)), J(c.unwrapped));
  }
}

TEST(ParseToolResult, IsErrorNeverPassesAsSuccess) {
  EXPECT_EQ(mcp_error_text([] { parse_tool_result(J(R"({"isError":true,"content":[]})")); }),
            "MCP error -1: upstream tool returned isError: unknown");
  // The flag is checked before structured content, which would otherwise be returned as a normal
  // payload. The message is built from the text blocks.
  EXPECT_EQ(mcp_error_text([] {
              parse_tool_result(J(R"({"isError":true,"structuredContent":{"a":1},
                 "content":[{"type":"text","text":"agent not found"},{"type":"text","text":"try again"}]})"));
            }),
            "MCP error -1: upstream tool returned isError: agent not found\ntry again");
  try {
    parse_tool_result(json::object{{"isError", true},
                                   {"content", json::array{json::object{{"type", "text"}, {"text", std::string(400, 'e')}}}}});
    FAIL() << "no McpError";
  } catch (const McpError& e) {
    // Of 400 characters of tool text, 300 are kept in the message. The attached data holds the
    // result without its content, so the long text does not come back that way.
    EXPECT_EQ(e.message, "upstream tool returned isError: " + std::string(300, 'e'));
    EXPECT_EQ(e.data, J(R"({"isError":true})"));
  }
}

TEST(ParseAgents, TakesTheFirstListAndSkipsElementsWithoutId) {
  // Of five elements three remain: the first is known by its slug, the fourth by agentId because
  // its id is empty, and the number 7 becomes the text "7". The element with a name alone and the
  // bare string are dropped.
  auto agents = parse_agents(J(R"({"items":[{"slug":"writer"},{"name":"no id"},"junk",{"id":"","agentId":"a2","name":"Two","description":"d"},{"id":7}]})"));
  ASSERT_EQ(agents.size(), 3u);
  EXPECT_EQ(agents[0].id, "writer");
  EXPECT_EQ(agents[0].name, "");
  EXPECT_EQ(agents[1].id, "a2");
  EXPECT_EQ(agents[1].name, "Two");
  EXPECT_EQ(agents[1].description, "d");
  EXPECT_EQ(agents[2].id, "7");
  EXPECT_EQ(parse_agents(J(R"([{"id":"x"}])")).size(), 1u);
  // A key whose value is not a list is passed over, and the search goes on to the next one.
  EXPECT_EQ(parse_agents(J(R"({"agents":"not a list","data":[{"id":"y"}]})")).at(0).id, "y");
  EXPECT_TRUE(parse_agents(J(R"("text")")).empty());
}

TEST(ParseThreadId, FindsTheIdOrSaysWhereItLooked) {
  // A bare string is the id itself. In a map threadId comes before id, an empty value counts as
  // missing, and a number is turned into text.
  const std::pair<const char*, const char*> cases[] = {
      {R"("thr_1")", "thr_1"},
      {R"({"threadId":"a","id":"b"})", "a"},
      {R"({"threadId":"","thread_id":"c"})", "c"},
      {R"({"id":42})", "42"},
  };
  for (const auto& [payload, id] : cases) EXPECT_EQ(parse_thread_id(J(payload)), id) << payload;
  EXPECT_EQ(mcp_error_text([] { parse_thread_id(J(R"({"status":"queued"})")); }),
            R"(MCP error -1: could not find threadId in {"status": "queued"})");
}

TEST(ParseMessage, ReadsContentBlocksWithToolUses) {
  // The blocks arrive here as a JSON string that has to be parsed first, and they take precedence
  // over content. Thinking and tool results add nothing to the text, and the tool result is not
  // attached to the tool use either, so its result stays unset.
  auto m = parse_message(J(R"({"id":"m1","role":"assistant","content":"ignored",
    "contentBlocks":"[{\"type\":\"thinking\",\"thinking\":\"hm\"},{\"type\":\"text\",\"text\":\"Answer\"},{\"type\":\"tool_use\",\"id\":\"tu1\",\"name\":\"search\",\"input\":{\"q\":\"x\"}},{\"type\":\"tool_result\",\"content\":\"r\"}]"})"));
  EXPECT_EQ(m.id, "m1");
  EXPECT_EQ(m.content, "Answer");
  ASSERT_EQ(m.tool_events.size(), 1u);
  EXPECT_EQ(m.tool_events[0].id, "tu1");
  EXPECT_EQ(m.tool_events[0].name, "search");
  EXPECT_EQ(m.tool_events[0].arguments, J(R"({"q":"x"})"));
  EXPECT_FALSE(m.tool_events[0].result);

  // The same field as a real list, with the gaps filled in: no role means assistant, a tool use
  // without a name is called "tool", and missing input becomes an empty map.
  auto bare = parse_message(J(R"({"contentBlocks":[{"type":"tool_use"},{"type":"text","text":"a"},{"type":"text","text":"b"}]})"));
  EXPECT_EQ(bare.role, "assistant");
  EXPECT_EQ(bare.content, "a\nb");
  ASSERT_EQ(bare.tool_events.size(), 1u);
  EXPECT_EQ(bare.tool_events[0].name, "tool");
  EXPECT_EQ(bare.tool_events[0].arguments, J("{}"));
}

struct ContentCase {
  const char* name;
  const char* message;
  const char* text;
};

TEST(ParseMessage, FallsBackToContentWithoutBlocks) {
  // Blocks that are empty, blank or not a list do not hide the content. Among content parts, a
  // missing or null type counts as text, while an image part is skipped even though it has a text
  // field.
  const ContentCase cases[] = {
      {"empty block list", R"({"role":"user","contentBlocks":[],"content":"hello"})", "hello"},
      {"blank block string", R"({"contentBlocks":"  ","content":"hello"})", "hello"},
      {"block string that is not a list", R"({"contentBlocks":"{\"type\":\"text\"}","content":"c"})", "c"},
      {"content parts", R"({"content":[{"type":"text","text":"a"},{"text":"b"},{"type":null,"text":"c"},{"type":"image","text":"no"}]})",
       "a\nb\nc"},
      {"content of another kind", R"({"content":{"text":"x"}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = parse_message(J(c.message));
    EXPECT_EQ(m.content, c.text);
    EXPECT_TRUE(m.tool_events.empty());
  }
}

TEST(ParseRunning, AnExplicitFlagWinsOverTheStatus) {
  // The status is compared without regard to case and matters only when no flag is present. A flag
  // is read by truthiness, so 1 means running, and null means not running rather than absent.
  const std::pair<const char*, bool> cases[] = {
      {R"({"status":"IN_PROGRESS"})", true},
      {R"({"status":"queued"})", true},
      {R"({"status":"completed"})", false},
      {R"({"running":false,"status":"running"})", false},
      {R"({"isRunning":1})", true},
      {R"({"is_running":null,"status":"working"})", false},
      {R"({"status":5})", false},
      {"{}", false},
  };
  for (const auto& [thread, running] : cases) EXPECT_EQ(parse_running(J(thread)), running) << thread;
}

TEST(ParseThreadSnapshot, KeepsTheAskedIdAndTheMessageOrder) {
  // The caller's id stands even though the payload names another. The number 5 is dropped without
  // disturbing the order, and the message without a role becomes an assistant message.
  auto snap = parse_thread_snapshot(
      "thr_asked", J(R"({"id":"thr_other","status":"pending","items":[{"role":"user","content":"q"},5,{"id":"a1","content":"r"}]})"));
  EXPECT_EQ(snap.thread_id, "thr_asked");
  EXPECT_TRUE(snap.running);
  ASSERT_EQ(snap.messages.size(), 2u);
  EXPECT_EQ(snap.messages[0].role, "user");
  EXPECT_EQ(snap.messages[1].role, "assistant");
  EXPECT_EQ(snap.messages[1].id, "a1");

  // A payload that is not a map gives an idle, empty snapshot instead of an error.
  auto odd = parse_thread_snapshot("t", J(R"("not a map")"));
  EXPECT_EQ(odd.thread_id, "t");
  EXPECT_FALSE(odd.running);
  EXPECT_TRUE(odd.messages.empty());
}

}  // namespace
}  // namespace cvg::upstream
