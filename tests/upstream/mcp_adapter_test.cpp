// The MCP adapter against a scripted JSON-RPC server on the loopback interface.
#include "net/http_errors.hpp"
#include "support/loopback_server.hpp"
#include "support/run_loop.hpp"
#include "upstream/errors.hpp"
#include "upstream/mcp_adapter.hpp"
#include "upstream/mcp_parse.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>

namespace cvg::upstream {
namespace {

using testing::LoopbackServer;
using testing::Reply;
using testing::run_loop;
using testing::SeenRequest;

using ToolFn = std::function<json::value(const json::value& arguments)>;

// Answers initialize, the initialized notification and tools/call from a
// table of tools. `intercept` may answer any request itself. Each initialize
// opens a new session (sess-1, sess-2, ...); one that carries a session id is
// refused as a second initialisation, as MCP servers built on the official
// SDK do.
struct Script {
  // Looked up by tool name at the moment of a call, so a test may replace an entry after the
  // server has started. The lookup uses at(), so calling a tool without an entry throws inside the
  // server's handler.
  std::map<std::string, ToolFn> tools;
  // When set, results go out as a single event-stream event instead of a plain JSON body.
  bool sse = false;
  // Returning nullopt passes the request on to the table. For requests that are not MCP posts the
  // message is JSON null, so an intercept that reads fields with at() works only in tests whose
  // requests are all MCP messages.
  std::function<std::optional<Reply>(const json::value& message, const SeenRequest&)> intercept;
  // Counts the sessions opened since the fixture was built and is not set back between the
  // adapters of one test. Tests that build several adapters therefore derive the expected session
  // id from it.
  int sessions = 0;

  // Produces the reply for one request: the intercept is asked first, then the method decides.
  // Methods other than the three known ones get a null result.
  Reply answer(const SeenRequest& req) {
    // Only MCP requests carry JSON; anything else (upload PUTs, token requests) is not.
    json::value msg = req.method == "POST" && req.target == "/api/mcp" ? json::parse(req.body) : json::value(nullptr);
    // Comes before the method is examined, so a test can replace the handshake itself as well as
    // tool calls.
    if (intercept) {
      if (auto r = intercept(msg, req)) return *r;
    }
    const std::string method = json::str_or(msg, "method");
    Reply r;
    // A notification carries no id, so it has to return here; further down msg.at("id") would
    // throw. The answer is a bare 202 without an envelope.
    if (method == "notifications/initialized") {
      r.status = 202;
      return r;
    }
    json::value result;
    if (method == "initialize") {
      // Refusing here turns a handshake that still carries an old session id into a visible HTTP
      // failure. The reset tests depend on that.
      if (req.has("mcp-session-id")) {
        r.status = 400;
        r.body = R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: Server already initialized"}})";
        return r;
      }
      result = json::object{{"protocolVersion", MCP_PROTOCOL_VERSION}, {"capabilities", json::object()}};
      // Incremented before use, so the first session is sess-1 and the counter equals the number
      // of the newest session.
      r.headers.emplace_back("Mcp-Session-Id", "sess-" + std::to_string(++sessions));
    } else if (method == "tools/call") {
      const auto& params = msg.at("params");
      result = tools.at(json::str_or(params, "name"))(params.at("arguments"));
    }
    json::object envelope{{"jsonrpc", "2.0"}, {"id", msg.at("id")}, {"result", result}};
    if (sse) {
      r.headers.emplace_back("Content-Type", "text/event-stream");
      // The empty line after the data line ends the event.
      r.body = "event: message\ndata: " + json::dump(envelope) + "\n\n";
    } else {
      r.headers.emplace_back("Content-Type", "application/json");
      r.body = json::dump(envelope);
    }
    return r;
  }
};

// Wraps a payload the way a tool returns text: the JSON is serialised into the text of one content
// block, so the adapter has to parse it a second time to get the payload back.
json::value text_result(const json::value& payload) {
  return json::object{{"content", json::array{json::object{{"type", "text"}, {"text", json::dump(payload)}}}}};
}

// Gives each test its own token directory, script and server. The default tools describe one
// agent, a1, and one finished thread, thr_1, holding a single assistant message "hi"; tests
// override single tools or install an intercept before they make calls.
class McpAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "cvg-mcp-XXXXXX").string();
    // mkdtemp writes the generated name over the X characters in place, hence the mutable local
    // string. If it fails, the assertion ends the set-up before a file is written.
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    dir_ = tmpl;
    // The expiry lies far ahead, so no refresh request slips in among the requests that tests
    // count by index. The temporary stream closes at the end of the statement, so the file is
    // complete before an adapter is built.
    std::ofstream(dir_ + "/tokens.json") << R"({"access_token":"tok","refresh_token":"r","expires_at":9999999999})";
    script_.tools["list_agents"] = [](const json::value&) {
      return text_result(json::object{{"agents", json::array{json::object{{"id", "a1"}, {"name", "One"}}}}});
    };
    script_.tools["create_thread"] = [](const json::value&) { return text_result(json::object{{"threadId", "thr_1"}}); };
    script_.tools["send_message"] = [](const json::value&) { return text_result(json::object{{"ok", true}}); };
    script_.tools["get_thread"] = [](const json::value&) {
      return text_result(json::object{{"status", "completed"},
                                      {"messages", json::array{json::object{{"role", "assistant"}, {"content", "hi"}}}}});
    };
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // These options reach the injected client alone; an adapter that makes its own client is built
  // from the URL and the token path and ignores them.
  static net::HttpClientOptions client_options() {
    net::HttpClientOptions o;
    o.trust_env = false;
    return o;
  }

  // An adapter with an injected client, or its own when `own` is set.
  std::shared_ptr<McpAdapter> adapter(bool own = false, net::HttpClientOptions o = client_options()) {
    if (own) return std::make_shared<McpAdapter>(server_.url("/api/mcp"), dir_ + "/tokens.json");
    return std::make_shared<McpAdapter>(server_.url("/api/mcp"), dir_ + "/tokens.json", net::HttpClient(o));
  }

  // Returns the JSON-RPC messages in the order they arrived. Uploads and token requests are left
  // out because their bodies are not MCP messages, so an index here matches one in requests() only
  // as long as nothing else was sent before it.
  std::vector<json::value> messages() const {
    std::vector<json::value> out;
    for (const auto& r : server_.requests())
      if (r.target == "/api/mcp") out.push_back(json::parse(r.body));
    return out;
  }

  std::string dir_;
  Script script_;
  // Declared last on purpose of lifetime: the handler reads script_ through this, and members are
  // destroyed in reverse order, so the server goes before the script it calls into. Moving it
  // above script_ would break that.
  LoopbackServer server_{[this](const SeenRequest& r) { return script_.answer(r); }};
};

TEST_F(McpAdapterTest, HandshakesOnceThenCallsToolsWithEveryHeader) {
  // Answers come as events here, so the test also takes the event-stream path of the adapter.
  script_.sse = true;
  auto a = adapter();
  // The lambda captures nothing and receives the adapter as a parameter. Parameters are copied
  // into the coroutine frame, while captures would stay in the closure object, which can be gone
  // when the coroutine resumes. The other coroutines of these tests follow the same pattern.
  auto agents = run_loop([](std::shared_ptr<McpAdapter> a) -> awaitable<std::vector<Agent>> {
    auto first = co_await a->list_agents();
    const std::string thread = "thr_1";
    co_await a->get_thread(thread);
    co_return first;
  }(a));
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].id, "a1");

  auto reqs = server_.requests();
  auto msgs = messages();
  // Two handshake messages and two tool calls: the second call reuses the session instead of
  // opening another.
  ASSERT_EQ(reqs.size(), 4u);
  const char* methods[] = {"initialize", "notifications/initialized", "tools/call", "tools/call"};
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(methods[i]);
    EXPECT_EQ(reqs[i].method, "POST");
    EXPECT_EQ(reqs[i].target, "/api/mcp");
    EXPECT_EQ(reqs[i].header("authorization"), "Bearer tok");
    EXPECT_EQ(reqs[i].header("content-type"), "application/json");
    EXPECT_EQ(reqs[i].header("accept"), "application/json, text/event-stream");
    EXPECT_EQ(reqs[i].header("mcp-protocol-version"), "2025-06-18");
    // The session id is known only from the answer to initialize, so it appears from the second
    // request on. A missing header also reads as an empty string, which is why has() is checked
    // separately below.
    EXPECT_EQ(reqs[i].header("mcp-session-id"), i == 0 ? "" : "sess-1");
    EXPECT_EQ(json::str_or(msgs[i], "jsonrpc"), "2.0");
    EXPECT_EQ(json::str_or(msgs[i], "method"), methods[i]);
  }
  EXPECT_FALSE(reqs[0].has("mcp-session-id"));
  const std::string id = json::str_or(msgs[0], "id");
  // Request ids are 32 lower-case hexadecimal digits, and the first tool call must not reuse the
  // id of initialize.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(json::str_or(msgs[2], "id"), id);
  EXPECT_EQ(msgs[0].at("params"), json::parse(R"({"protocolVersion":"2025-06-18","capabilities":{},
      "clientInfo":{"name":"corvantis-unified-gateway","version":"0.2.1"}})"));
  // In JSON-RPC an id would turn the notification into a request that expects an answer.
  EXPECT_FALSE(json::member(msgs[1], "id"));
  EXPECT_EQ(msgs[1].at("params"), json::object());
  // A tool without parameters still gets an empty arguments object; the key is not dropped.
  EXPECT_EQ(msgs[2].at("params"), json::parse(R"({"name":"list_agents","arguments":{}})"));
  EXPECT_EQ(msgs[3].at("params"), json::parse(R"({"name":"get_thread","arguments":{"threadId":"thr_1"}})"));
  EXPECT_TRUE(a->initialized());
}

TEST_F(McpAdapterTest, SendsAsciiBodiesAndAttachmentIdsOnlyWhenThereAreSome) {
  auto a = adapter();
  run_loop([](std::shared_ptr<McpAdapter> a) -> awaitable<void> {
    // Arguments are named: GCC 12 mishandles temporaries inside co_await expressions.
    const std::string agent = "a1", thread = "thr_1", hello = "héllo 👋", x = "x", more = "more";
    const AttachmentIds none, two{"f1", "f2"}, one{"f3"};
    const std::string id = co_await a->create_thread(agent, hello, std::nullopt);
    EXPECT_EQ(id, "thr_1");
    co_await a->create_thread(agent, x, none);
    co_await a->create_thread(agent, x, two);
    co_await a->send_message(thread, more, none);
    co_await a->send_message(thread, more, one);
  }(a));
  auto reqs = server_.requests();
  // Two handshake messages come first, so the five tool calls sit at indices 2 to 6, and args(2)
  // is the first create_thread.
  ASSERT_EQ(reqs.size(), 7u);
  // The cast matters where char is signed: a byte such as 0xC3 would be negative there, pass the
  // comparison and hide unescaped UTF-8.
  for (const auto& r : reqs)
    EXPECT_TRUE(std::all_of(r.body.begin(), r.body.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        << r.body;
  // Characters beyond the basic plane need a surrogate pair: U+1F44B minus 0x10000 is 0xF44B,
  // whose upper bits give d83d and whose lower ten bits give dc4b.
  EXPECT_NE(reqs[2].body.find(R"(h\u00e9llo \ud83d\udc4b)"), std::string::npos) << reqs[2].body;
  auto msgs = messages();
  auto args = [&](int i) { return msgs[i].at("params").at("arguments"); };
  // Comparing parsed values shows that the escapes decode to the text that was passed in.
  EXPECT_EQ(args(2), json::parse(R"({"agentId":"a1","message":"héllo 👋"})"));
  // An empty id list leaves the key out just as nullopt does at index 2; the platform does not see
  // an empty array.
  EXPECT_EQ(args(3), json::parse(R"({"agentId":"a1","message":"x"})"));
  EXPECT_EQ(args(4), json::parse(R"({"agentId":"a1","message":"x","attachmentIds":["f1","f2"]})"));
  EXPECT_EQ(args(5), json::parse(R"({"threadId":"thr_1","message":"more"})"));
  EXPECT_EQ(args(6), json::parse(R"({"threadId":"thr_1","message":"more","attachmentIds":["f3"]})"));
}

TEST_F(McpAdapterTest, AnErrorAnswerStillSetsTheSessionId) {
  script_.intercept = [](const json::value& msg, const SeenRequest&) -> std::optional<Reply> {
    // The handshake is left to the script, so the adapter already holds sess-1 when the failing
    // answer names sess-2.
    if (json::str_or(msg, "method") != "tools/call") return std::nullopt;
    Reply r;
    r.status = 500;
    r.headers = {{"Mcp-Session-Id", "sess-2"}};
    r.body = "upstream broke";
    return r;
  };
  auto a = adapter();
  run_loop([](std::shared_ptr<McpAdapter> a) -> awaitable<void> {
    const std::string thread = "thr_1";
    try {
      co_await a->get_thread(thread);
      ADD_FAILURE() << "no status error";
    } catch (const net::HttpStatusError& e) {
      EXPECT_EQ(e.status, 500);
      EXPECT_EQ(e.body, "upstream broke");
    }
  }(a));
  // The id has to be taken from the headers before the status is raised as an exception; with the
  // opposite order sess-1 would still be stored.
  EXPECT_EQ(a->session_id().value_or(""), "sess-2");
}

// Covers two ways in which a call can fail inside an ordinary HTTP answer, a tool result flagged
// isError and a JSON-RPC error, and one odd payload that must not fail.
TEST_F(McpAdapterTest, PlatformFailuresAreMcpErrors) {
  script_.tools["create_thread"] = [](const json::value&) {
    return json::parse(R"({"isError":true,"content":[{"type":"text","text":"agent missing"}]})");
  };
  script_.tools["get_thread"] = [](const json::value&) { return text_result(json::array()); };
  script_.intercept = [](const json::value& msg, const SeenRequest&) -> std::optional<Reply> {
    // Handshake messages have params but no name in them, so they fall through to the script.
    // Reading params with at() works because each message sent in this test carries it.
    if (json::str_or(msg.at("params"), "name") != "send_message") return std::nullopt;
    Reply r;
    r.body = json::dump(json::object{{"jsonrpc", "2.0"}, {"id", msg.at("id")},
                                     {"error", json::object{{"code", -32602}, {"message", "bad threadId"}}}});
    return r;
  };
  auto a = adapter();
  auto texts = run_loop([](std::shared_ptr<McpAdapter> a) -> awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    const std::string agent = "a1", thread = "thr_1", x = "x";
    try {
      co_await a->create_thread(agent, x, std::nullopt);
    } catch (const McpError& e) {
      out.push_back(e.what());
    }
    try {
      co_await a->send_message(thread, x, std::nullopt);
    } catch (const McpError& e) {
      out.push_back(e.what());
    }
    auto snap = co_await a->get_thread(thread);  // a list payload: no messages, not running
    out.push_back(std::to_string(snap.messages.size()) + (snap.running ? " running" : " idle"));
    co_return out;
  }(a));
  // A tool failure has no code of its own and is reported as -1, while a JSON-RPC error keeps the
  // code and message it came with.
  EXPECT_EQ(texts, (std::vector<std::string>{"MCP error -1: upstream tool returned isError: agent missing",
                                             "MCP error -32602: bad threadId", "0 idle"}));
}

TEST_F(McpAdapterTest, CachesTheAgentListForItsTimeToLive) {
  auto a = adapter();
  // Counts tool calls over the whole test and leaves the handshake out, so the expected numbers
  // below are running totals.
  auto calls = [&] {
    int n = 0;
    for (const auto& m : messages())
      if (json::str_or(m, "method") == "tools/call") ++n;
    return n;
  };
  run_loop([](std::shared_ptr<McpAdapter> a) -> awaitable<void> {
    co_await a->list_agents();
    co_await a->list_agents();
  }(a));
  // Two calls, one request: the second list comes from the cache.
  EXPECT_EQ(calls(), 1);
  a->invalidate_agents_cache();
  run_loop([](std::shared_ptr<McpAdapter> a) -> awaitable<void> { co_await a->list_agents(); }(a));
  EXPECT_EQ(calls(), 2);
  // With a time to live of zero neither call is served from the cache, not even from the list
  // fetched just before, so the total goes from 2 to 4.
  a->set_agents_ttl(0);
  run_loop([](std::shared_ptr<McpAdapter> a) -> awaitable<void> {
    co_await a->list_agents();
    co_await a->list_agents();
  }(a));
  EXPECT_EQ(calls(), 4);
}

TEST_F(McpAdapterTest, AFailedInitializeIsTriedAgainAndAFailedNotificationIgnored) {
  // Atomic because the intercept runs in the server's handler while the test body reads the
  // counter.
  std::atomic<int> initializes = 0;
  script_.intercept = [&](const json::value& msg, const SeenRequest&) -> std::optional<Reply> {
    const std::string method = json::str_or(msg, "method");
    Reply r;
    r.status = 500;
    // The counter moves only for initialize, as && stops at a different method. The first attempt
    // gets a 500 and the second falls through to the script, while the notification gets a 500
    // whenever it is sent.
    if (method == "initialize" && ++initializes == 1) return r;
    if (method == "notifications/initialized") return r;
    return std::nullopt;
  };
  auto a = adapter();
  bool first_failed = false;
  run_loop([](std::shared_ptr<McpAdapter> a, bool& first_failed) -> awaitable<void> {
    try {
      co_await a->list_agents();
    } catch (const net::HttpStatusError&) {
      first_failed = true;
    }
    // A failed handshake must leave the adapter uninitialised; otherwise the next call would skip
    // initialize and go out without a session.
    EXPECT_FALSE(a->initialized());
    auto agents = co_await a->list_agents();
    EXPECT_EQ(agents.size(), 1u);
    EXPECT_TRUE(a->initialized());
  }(a, first_failed));
  EXPECT_TRUE(first_failed);
  // Exactly two: the adapter does not repeat a failed initialize within the same call but leaves
  // that to the next one.
  EXPECT_EQ(initializes, 2);
}

TEST_F(McpAdapterTest, ResetStartsANewSessionOnANewConnectionPool) {
  auto a = adapter(/*own=*/true);
  run_loop([](std::shared_ptr<McpAdapter> a) -> awaitable<void> {
    co_await a->list_agents();
    EXPECT_EQ(a->session_id().value_or(""), "sess-1");
    // The reset takes effect at once, without awaiting anything, so the session is already gone on
    // the next line.
    a->reset();
    EXPECT_FALSE(a->session_id());
    EXPECT_FALSE(a->initialized());
    co_await a->list_agents();  // the cache went with the session
  }(a));
  std::vector<std::string> methods;
  for (const auto& m : messages()) methods.push_back(json::str_or(m, "method"));
  // The second initialize succeeds only because it carries no session id; the script would answer
  // 400 otherwise.
  EXPECT_EQ(methods, (std::vector<std::string>{"initialize", "notifications/initialized", "tools/call", "initialize",
                                               "notifications/initialized", "tools/call"}));
  // The three requests of a session share one kept-alive connection, and the reset gives up the
  // old one, which makes two for six requests.
  EXPECT_EQ(server_.connections(), 2u);
}

// Follows three uploads, each made of a tool call for a grant and a PUT to the URL in it. The
// first grant names its own headers, the second has none, and the third leads to a refused PUT.
TEST_F(McpAdapterTest, UploadsAnAttachmentToThePresignedUrlWithoutTheBearerToken) {
  std::atomic<int> grants = 0;
  script_.tools["create_attachment_upload"] = [&](const json::value& args) {
    const int n = ++grants;
    json::object grant{{"fileId", "file_" + std::to_string(n)},
                       {"uploadUrl", server_.url("/upload/" + std::to_string(n) + "?sig=abc")},
                       {"echo", args}};
    // Only the first grant sets headers, and its Content-Type differs from the image/png passed by
    // the caller, so the assertions can tell which of the two was sent.
    if (n == 1) grant["requiredHeaders"] = json::object{{"x-amz-acl", "private"}, {"Content-Type", "image/x-raw"}};
    return text_result(grant);
  };
  script_.intercept = [](const json::value&, const SeenRequest& r) -> std::optional<Reply> {
    // MCP posts go on to the tool table; the PUTs are answered here, where the message is null and
    // must not be read.
    if (r.method != "PUT") return std::nullopt;
    Reply rep;
    // rfind with position 0 tests for a prefix, so the query string after the number does not
    // matter.
    rep.status = r.target.rfind("/upload/3", 0) == 0 ? 403 : 200;
    rep.body = rep.status == 403 ? "signature expired" : "";
    return rep;
  };
  auto a = adapter();
  // The length is given because the data contains a zero byte: without it the string would end
  // after 8 bytes instead of 10, and the test would no longer show that binary content arrives
  // whole.
  const std::string png("\x89PNG\r\n\x1a\n\0\x01", 10);
  auto ids = run_loop([](std::shared_ptr<McpAdapter> a, std::string png) -> awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    const std::string a_png = "a.png", image_png = "image/png", b_txt = "b.txt", c_txt = "c.txt",
                      text_plain = "text/plain", hello = "hello", x = "x";
    auto first = co_await a->create_attachment(a_png, image_png, png);
    out.push_back(first.value_or("-"));
    auto second = co_await a->create_attachment(b_txt, text_plain, hello);
    out.push_back(second.value_or("-"));
    // A refused PUT comes out as a status error with the storage's answer in it, not as a missing
    // file id.
    try {
      co_await a->create_attachment(c_txt, text_plain, x);
    } catch (const net::HttpStatusError& e) {
      out.push_back("status " + std::to_string(e.status.value_or(0)) + " " + e.body);
    }
    co_return out;
  }(a, png));
  EXPECT_EQ(ids, (std::vector<std::string>{"file_1", "file_2", "status 403 signature expired"}));

  std::vector<SeenRequest> puts;
  for (const auto& r : server_.requests())
    if (r.method == "PUT") puts.push_back(r);
  ASSERT_EQ(puts.size(), 3u);
  EXPECT_EQ(puts[0].target, "/upload/1?sig=abc");
  EXPECT_EQ(puts[0].body, png);
  EXPECT_EQ(puts[0].header("content-type"), "image/x-raw");  // the grant's own header is kept
  EXPECT_EQ(puts[0].header("x-amz-acl"), "private");
  EXPECT_EQ(puts[1].header("content-type"), "text/plain");
  // The presigned URL carries its own authorisation, so neither the bearer token nor the session
  // id may travel to the storage host.
  for (const auto& p : puts) {
    EXPECT_FALSE(p.has("authorization"));
    EXPECT_FALSE(p.has("mcp-session-id"));
  }
  // Index 2 is the first message after the handshake, that is, the request for the first grant.
  // Its sizeBytes is the byte length of the data, 10.
  auto grant_args = json::parse(server_.requests()[2].body).at("params").at("arguments");
  EXPECT_EQ(grant_args, json::parse(R"({"filename":"a.png","mimeType":"image/png","sizeBytes":10})"));
}

TEST_F(McpAdapterTest, AnUnusableUploadGrantIsAnMcpError) {
  // A grant that is not a map, one without a URL, and one whose id is empty, which counts as
  // absent. The expected texts have a space after colons and commas although the inputs do not:
  // the error quotes the parsed payload written out again, with its key order kept.
  const std::pair<const char*, const char*> cases[] = {
      {R"("nope")", R"(MCP error -1: unexpected create_attachment_upload result: "nope")"},
      {R"({"fileId":"f1"})", R"(MCP error -1: create_attachment_upload missing fileId/uploadUrl: {"fileId": "f1"})"},
      {R"({"url":"http://x/","id":""})",
       R"(MCP error -1: create_attachment_upload missing fileId/uploadUrl: {"url": "http://x/", "id": ""})"},
  };
  for (const auto& [grant, text] : cases) {
    SCOPED_TRACE(grant);
    const std::string g = grant;
    script_.tools["create_attachment_upload"] = [g](const json::value&) {
      auto v = json::parse(g);
      // The bare string is delivered as structured content and the maps as JSON text, so both ways
      // of returning a payload lead to the same check.
      return v.is_string() ? json::value(json::object{{"structuredContent", v}}) : text_result(v);
    };
    auto a = adapter();
    auto what = run_loop([](std::shared_ptr<McpAdapter> a) -> awaitable<std::string> {
      const std::string name = "a.txt", mime = "text/plain", data = "x";
      try {
        co_await a->create_attachment(name, mime, data);
      } catch (const McpError& e) {
        co_return e.what();
      }
      // Makes a missing exception show up as a plain text mismatch in the comparison below.
      co_return "(no error)";
    }(a));
    EXPECT_EQ(what, text);
  }
}

TEST_F(McpAdapterTest, TimeOutsAndTransportFailuresAreTransient) {
  auto a = adapter();
  // Takes the exception by value with its own type, so the exception_ptr holds the concrete class
  // that is_transient has to recognise.
  auto transient = [&](auto e) { return a->is_transient(std::make_exception_ptr(e)); };
  EXPECT_TRUE(transient(net::HttpTimeoutError("read timeout", "")));
  EXPECT_TRUE(transient(net::HttpTransportError("connect error", "refused")));
  // A status means that the platform did answer, so even a 502 is not transient here; only the
  // time-out and the connection failure are.
  EXPECT_FALSE(transient(net::HttpStatusError(502, "")));
  EXPECT_FALSE(transient(McpError(-1, "x")));
  EXPECT_FALSE(transient(TokenRevokedError("x")));
}

TEST_F(McpAdapterTest, APollThatTimesOutIsRetriedByTheWait) {
  std::atomic<int> polls = 0;
  script_.intercept = [&](const json::value& msg, const SeenRequest&) -> std::optional<Reply> {
    // Only get_thread calls are counted, and only the first of them hangs; the second falls
    // through to the finished default thread.
    if (json::str_or(msg.at("params"), "name") == "get_thread" && ++polls == 1) {
      Reply r;
      r.hang = true;
      return r;
    }
    return std::nullopt;
  };
  auto o = client_options();
  // Far below the 30 seconds allowed for the whole wait, so the hanging poll is given up early and
  // there is time for another.
  o.read_timeout = 0.2;
  auto a = adapter(false, o);
  auto snap = run_loop([](std::shared_ptr<McpAdapter> a) -> awaitable<ThreadSnapshot> {
    const std::string thread = "thr_1";
    auto snap = co_await a->wait_for_reply(thread, 0, 0.05, 30.0);
    co_return snap;
  }(a));
  ASSERT_NE(last_assistant(snap), nullptr);
  EXPECT_EQ(last_assistant(snap)->content, "hi");
  EXPECT_EQ(polls, 2);
}

// Several requests find the adapter without a session at the same moment (at
// start, or after a reset): one handshake serves them all, its initialize
// carries no session id, and their cache misses share one list_agents call.
TEST_F(McpAdapterTest, ConcurrentFirstCallsShareOneHandshakeAndOneAgentList) {
  for (const bool after_reset : {false, true}) {
    SCOPED_TRACE(after_reset ? "after a reset" : "at start");
    auto a = adapter(/*own=*/true);
    // Index of the first request that belongs to the measured part. Server and script are shared
    // by both rounds, so the second round has to skip the requests of the first and of its own
    // warm-up.
    std::size_t mark = 0;
    if (after_reset) {
      run_loop([](std::shared_ptr<McpAdapter> a) -> awaitable<void> { co_await a->list_agents(); }(a));
      a->reset();
      mark = server_.requests().size();
    }
    std::vector<std::string> outcomes;
    run_loop([](std::shared_ptr<McpAdapter> a, std::vector<std::string>& outcomes) -> awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      // The calls are launched without awaiting any of them, so they overlap. Being detached, they
      // can go on after this coroutine has returned, which is why the outcomes live in the test
      // body and are passed by reference.
      for (int i = 0; i < 8; ++i) {
        boost::asio::co_spawn(
            ex,
            [](std::shared_ptr<McpAdapter> a, bool agents, std::vector<std::string>& outcomes) -> awaitable<void> {
              try {
                if (agents) {
                  auto list = co_await a->list_agents();
                  outcomes.push_back("agents " + std::to_string(list.size()));
                } else {
                  const std::string thread = "thr_1";
                  auto snap = co_await a->get_thread(thread);
                  outcomes.push_back("thread " + std::to_string(snap.messages.size()));
                }
              } catch (const std::exception& e) {
                outcomes.push_back(e.what());
              }
            }(a, i % 2 == 0, outcomes),
            boost::asio::detached);
      }
    }(a, outcomes));
    // The order of completion is not part of the contract, so the outcomes are sorted before they
    // are compared.
    std::sort(outcomes.begin(), outcomes.end());
    EXPECT_EQ(outcomes, (std::vector<std::string>{"agents 1", "agents 1", "agents 1", "agents 1", "thread 1",
                                                  "thread 1", "thread 1", "thread 1"}));

    auto reqs = server_.requests();
    std::map<std::string, int> counts;
    // The first round opens sess-1. In the second, the warm-up opens sess-2 and the call after the
    // reset sess-3, so the counter stands at 3 when it is read here.
    const std::string session = after_reset ? "sess-" + std::to_string(script_.sessions) : "sess-1";
    for (std::size_t i = mark; i < reqs.size(); ++i) {
      const auto msg = json::parse(reqs[i].body);
      std::string what = json::str_or(msg, "method");
      // Tool calls are counted under the name of the tool, other messages under their method.
      if (what == "tools/call") what = json::str_or(msg.at("params"), "name");
      ++counts[what];
      if (what == "initialize")
        EXPECT_FALSE(reqs[i].has("mcp-session-id"));
      else
        EXPECT_EQ(reqs[i].header("mcp-session-id"), session) << what;
    }
    // Eight callers cause seven requests: the four list calls collapse into one, while the four
    // get_thread calls each go out, since thread state is not shared between callers.
    EXPECT_EQ(counts, (std::map<std::string, int>{
                          {"initialize", 1}, {"notifications/initialized", 1}, {"list_agents", 1}, {"get_thread", 4}}));
  }
}

// A platform call that was written in full and then lost its connection is
// never sent again: the platform may be acting on it.
TEST_F(McpAdapterTest, APlatformCallWhoseConnectionIsLostIsNotSentAgain) {
  struct Case {
    const char* tool;
    bool reset;  // the platform aborts with a reset instead of closing
  };
  const Case cases[] = {{"create_thread", false}, {"create_thread", true}, {"send_message", false}, {"send_message", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + (c.reset ? " reset" : " closed"));
    const std::string tool = c.tool;
    const bool reset = c.reset;
    // Captured by value, because the intercept is stored in the script and outlasts this round's
    // local variables.
    script_.intercept = [tool, reset](const json::value& msg, const SeenRequest&) -> std::optional<Reply> {
      if (json::str_or(msg, "method") != "tools/call" || json::str_or(msg.at("params"), "name") != tool)
        return std::nullopt;
      Reply r;
      // Exactly one of the two is set, so a case either closes the connection or resets it after
      // the request was read in full.
      r.drop = !reset;
      r.reset = reset;
      return r;
    };
    // Requests add up over the four cases; counting from here keeps earlier cases out of the
    // number of copies.
    const std::size_t before = messages().size();
    auto a = adapter();
    // A kept-alive connection is the delicate case: an HTTP client may take its loss for a stale
    // connection and repeat the request by itself, which could create a thread or send a message
    // twice.
    auto outcome = run_loop([](std::shared_ptr<McpAdapter> a, std::string tool) -> awaitable<std::string> {
      co_await a->list_agents();  // the session's connection is kept alive for the call
      const std::string agent = "a1", thread = "thr_1", text = "run once";
      try {
        if (tool == "create_thread")
          co_await a->create_thread(agent, text, std::nullopt);
        else
          co_await a->send_message(thread, text, std::nullopt);
      } catch (const net::HttpTransportError& e) {
        co_return e.kind;
      }
      co_return "(answered)";
    }(a, tool));
    // Both kinds of loss surface while the answer is being read, after the request was written, so
    // they are reported alike.
    EXPECT_EQ(outcome, "read error");
    int copies = 0;
    auto msgs = messages();
    for (std::size_t i = before; i < msgs.size(); ++i)
      if (json::str_or(msgs[i], "method") == "tools/call" && json::str_or(msgs[i].at("params"), "name") == tool) ++copies;
    EXPECT_EQ(copies, 1);
  }
}

// A turn time-out resets the adapter while another request waits for a token
// refresh: that request goes out once the token is there, on the new client
// and in a new session.
TEST_F(McpAdapterTest, AResetDuringATokenRefreshSendsTheWaitingRequestOnTheNewClient) {
  for (const bool had_session : {false, true}) {
    SCOPED_TRACE(had_session ? "with a session" : "before the first handshake");
    // Replaces the token file from the set-up with one that expires on the test's clock and is
    // refreshed at the loopback server.
    std::ofstream(dir_ + "/tokens.json") << json::dump(json::object{{"access_token", "tok"},
                                                                    {"refresh_token", "r"},
                                                                    {"expires_at", 2000.0},
                                                                    {"token_endpoint", server_.url("/oauth/token")}});
    std::atomic<bool> refresh_seen = false;
    std::promise<void> gate;
    // A shared_future can be copied, which std::function demands of its target; a plain future can
    // only be moved.
    std::shared_future<void> opened = gate.get_future().share();
    script_.intercept = [&refresh_seen, opened](const json::value&, const SeenRequest& r) -> std::optional<Reply> {
      if (r.target != "/oauth/token") return std::nullopt;
      refresh_seen = true;
      // Blocks the server's handler, not the coroutines, so the loop stays free to reset the
      // adapter in the meantime.
      opened.wait();  // the refresh is answered once the reset has happened
      Reply rep;
      rep.body = R"({"access_token":"tok2","refresh_token":"r2","expires_in":3600})";
      return rep;
    };
    auto a = adapter(/*own=*/true);
    double now = 1000.0;  // "tok" is fresh until 1940
    // The clock reads the local variable by reference, so assigning to now is enough to move time
    // forward.
    a->tokens().set_clock([&now] { return now; });
    // The clock still says 1000 here, so the warm-up uses "tok" and triggers no refresh.
    if (had_session) {
      run_loop([](std::shared_ptr<McpAdapter> a) -> awaitable<void> { co_await a->list_agents(); }(a));
    }
    // Later than 1940 although earlier than the expiry at 2000, so the next call has to refresh
    // first: the token is given up 60 seconds before it runs out.
    now = 1950.0;
    const std::size_t mark = server_.requests().size();
    std::string outcome;
    run_loop([](std::shared_ptr<McpAdapter> a, std::atomic<bool>& seen, std::promise<void>& gate,
                std::string& outcome) -> awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      boost::asio::co_spawn(
          ex,
          [](std::shared_ptr<McpAdapter> a, std::string& outcome) -> awaitable<void> {
            const std::string thread = "thr_1";
            try {
              auto snap = co_await a->get_thread(thread);
              outcome = last_assistant(snap) ? last_assistant(snap)->content : "(none)";
            } catch (const std::exception& e) {
              outcome = e.what();
            }
          }(a, outcome),
          boost::asio::detached);
      // Gives the spawned call time to reach the token endpoint. The limit of 2000 pauses of 5 ms,
      // about 10 seconds, lets the test go on and fail instead of hanging if no refresh arrives.
      for (int i = 0; i < 2000 && !seen; ++i) {
        boost::asio::steady_timer pause(ex, std::chrono::milliseconds(5));
        co_await pause.async_wait(boost::asio::use_awaitable);
      }
      a->reset();  // as the wait of another turn does when it times out
      // Must follow the reset. If the gate opened first, the refresh could finish and the request
      // leave before the reset, and the overlap under test would be missed.
      gate.set_value();
    }(a, refresh_seen, gate, outcome));
    EXPECT_EQ(outcome, "hi");

    auto reqs = server_.requests();
    std::vector<std::string> sent;
    for (std::size_t i = mark; i < reqs.size(); ++i) {
      // The body of a token request is not a JSON-RPC message, so its path alone is recorded.
      if (reqs[i].target != "/api/mcp") {
        sent.push_back(reqs[i].target);
        continue;
      }
      const auto msg = json::parse(reqs[i].body);
      sent.push_back(json::str_or(msg, "method") + " " + reqs[i].header("mcp-session-id"));
      EXPECT_EQ(reqs[i].header("authorization"), "Bearer tok2");
    }
    const std::string session = "sess-" + std::to_string(script_.sessions);
    // The blank after initialize is an empty session header: even when a session existed before,
    // the waiting request starts afresh. In the second round the warm-up used sess-2, so the
    // expected id is sess-3.
    EXPECT_EQ(sent, (std::vector<std::string>{"/oauth/token", "initialize ", "notifications/initialized " + session,
                                              "tools/call " + session}));
    // The intercept refers to refresh_seen, which ends with this round, so it is removed before
    // the next one starts.
    script_.intercept = nullptr;
  }
}

}  // namespace
}  // namespace cvg::upstream
