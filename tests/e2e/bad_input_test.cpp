// A sweep of bad input over every route of the real `cvg serve --mock`, in
// raw HTTP over loopback: malformed and hostile bodies, odd and repeated
// headers, broken framing, odd paths and path traversal, wrong methods,
// limits passed once each, and slow or idle clients. Every answer must be a
// valid status line, never a 500, a refusal must carry its route family's
// error envelope, and the gateway must live on.
#include "answer_check.hpp"
#include "support.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace e2e;

namespace {

// The client key every request presents unless a case says otherwise: admin
// key creation in the sweep then cannot lock the /v1 routes away.
const std::string kClientKey = "sweep-client-key";
// Text of a file beside the web UI build: no path may reach it.
const std::string kSecret = "SWEEP-SECRET-7f3a";
const char* kBoundary = "sweep-boundary-5c1e";

// A captured web session, so that the platform routes read their bodies.
const char* kSession = R"({"cookies":[{"name":"corvantis_session","value":"sweep"}]})";

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string multipart(const std::string& filename, const std::string& data, const std::string& purpose = "assistants") {
  const std::string b = kBoundary;
  return "--" + b + "\r\nContent-Disposition: form-data; name=\"purpose\"\r\n\r\n" + purpose + "\r\n--" + b +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" + b + "--\r\n";
}

std::string image_chat(const std::string& url, std::size_t count = 1) {
  bj::array parts;
  for (std::size_t i = 0; i < count; ++i)
    parts.push_back(bj::object{{"type", "image_url"}, {"image_url", bj::object{{"url", url}}}});
  return bj::serialize(bj::object{
      {"model", "agent_default"},
      {"messages", bj::array{bj::object{{"role", "user"}, {"content", std::move(parts)}}}}});
}

struct Route {
  std::string method;
  std::string target;
};

}  // namespace

class BadInput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // A web UI build with a file beside it that no request may reach.
    fs::create_directories(dir_->file("ui/app"));
    std::ofstream(dir_->file("ui/index.html")) << "<!doctype html><title>ui</title>";
    std::ofstream(dir_->file("ui/app.js")) << "console.log(1)";
    std::ofstream(dir_->file("ui/app/index.html")) << "<p>app</p>";
    std::ofstream(dir_->file("secret.txt")) << kSecret;
    std::ofstream(dir_->file("accounts.json")) << R"({"accounts":[{"id":"alpha"},{"id":"beta"}]})";
    proc_ = new CvgProcess({"serve", "--mock", "--port", "0"},
                           {{"SHIM_API_KEYS", kClientKey},
                            {"GATEWAY_ADMIN_STATIC", dir_->file("ui")},
                            {"GATEWAY_ACCOUNTS_FILE", dir_->file("accounts.json")},
                            {"CORVANTIS_TOKEN_FILE", dir_->file("tokens.json")},
                            // The platform of the admin surface: a closed loopback port.
                            {"CORVANTIS_MCP_URL", "http://127.0.0.1:9/api/mcp"},
                            // 1024 bytes: the file and per-image limits are cheap to pass.
                            {"GATEWAY_FILES_MAX_MB", "0.0009765625"},
                            {"GATEWAY_TRACE_BODIES", "1"},
                            // The capture route must not open a browser, nor restart the process.
                            {"GATEWAY_CAPTURE_CHANNEL", "no-such-browser"},
                            {"GATEWAY_ALLOW_SELF_RESTART", ""}});
    port_ = proc_->wait_port();
    ASSERT_NE(port_, 0) << proc_->output();

    // A stored file and a stored response, so that routes with an id also
    // meet bad input on a record that exists.
    auto up = http(port_, "POST", "/v1/files", multipart("real.txt", "hello"),
                   {{"authorization", "Bearer " + kClientKey},
                    {"content-type", std::string("multipart/form-data; boundary=") + kBoundary}});
    ASSERT_EQ(up.status, 200) << up.body;
    file_id_ = std::string(bj::parse(up.body).at("id").as_string());
    auto resp = post_json(port_, "/v1/responses", R"({"model":"agent_default","input":"hi"})",
                          {{"authorization", "Bearer " + kClientKey}});
    ASSERT_EQ(resp.status, 200) << resp.body;
    response_id_ = std::string(bj::parse(resp.body).at("id").as_string());
  }

  static void TearDownTestSuite() {
    if (proc_) {
      // A failure no mapper answered is logged by the server before its 500.
      const std::string err = proc_->stderr_text();
      EXPECT_EQ(err.find("failed: "), std::string::npos) << err.substr(0, 4000);
    }
    delete proc_;
    delete dir_;
    proc_ = nullptr;
    dir_ = nullptr;
  }

  void SetUp() override {
    if (!proc_ || proc_->exit_status()) GTEST_FAIL() << "the gateway is not running";
    // The logout route removes it.
    std::ofstream(dir_->file("session.json")) << kSession;
  }

  // Every route the gateway serves, with ids that exist and ids that do not.
  // The restart route, which takes no input and replaces the process, has a
  // test of its own at the end.
  static std::vector<Route> routes() {
    return {
        {"GET", "/"},
        {"GET", "/healthz"},
        {"GET", "/v1/health"},
        {"GET", "/v1/models"},
        {"GET", "/v1/accounts"},
        {"GET", "/v1/tools"},
        {"POST", "/v1/chat/completions"},
        {"POST", "/v1/completions"},
        {"POST", "/v1/embeddings"},
        {"POST", "/v1/moderations"},
        {"POST", "/v1/responses"},
        {"GET", "/v1/responses/" + response_id_},
        {"GET", "/v1/responses/resp_missing"},
        {"POST", "/v1/responses/" + response_id_ + "/cancel"},
        {"POST", "/v1/responses/resp_missing/cancel"},
        {"POST", "/v1/files"},
        {"GET", "/v1/files"},
        {"GET", "/v1/files/" + file_id_},
        {"GET", "/v1/files/" + file_id_ + "/content"},
        {"GET", "/v1/files/file-missing"},
        {"GET", "/v1/files/file-missing/content"},
        {"DELETE", "/v1/files/file-missing"},
        {"GET", "/admin"},
        {"GET", "/admin/"},
        {"GET", "/admin/models"},
        {"GET", "/admin/account"},
        {"GET", "/admin/usage"},
        {"GET", "/admin/logs"},
        {"GET", "/admin/settings"},
        {"GET", "/admin/install"},
        {"GET", "/admin/assets/admin.css"},
        {"GET", "/admin/assets/missing.js"},
        {"GET", "/admin/ui"},
        {"GET", "/admin/ui/"},
        {"GET", "/admin/ui/app.js"},
        {"GET", "/admin/ui/app"},
        {"GET", "/admin/ui/some/client/route"},
        {"GET", "/admin/api/stats"},
        {"GET", "/admin/api/accounts"},
        {"GET", "/admin/api/logs"},
        {"GET", "/admin/api/traces"},
        {"GET", "/admin/api/traces/1"},
        {"GET", "/admin/api/traces/t1"},
        {"POST", "/admin/api/traces/clear"},
        {"GET", "/admin/api/keys"},
        {"POST", "/admin/api/keys"},
        {"DELETE", "/admin/api/keys/999"},
        {"DELETE", "/admin/api/keys/k1"},
        {"GET", "/admin/api/settings"},
        {"POST", "/admin/api/settings"},
        {"GET", "/admin/api/config"},
        {"POST", "/admin/api/config"},
        {"POST", "/admin/api/model-tune"},
        {"GET", "/admin/api/install/status"},
        {"POST", "/admin/api/install"},
        {"POST", "/admin/api/deprovision"},
        {"GET", "/admin/api/account"},
        {"POST", "/admin/api/account/logout"},
        {"POST", "/admin/api/account/reauth"},
        {"GET", "/admin/api/usage"},
        {"GET", "/admin/api/billing"},
        {"POST", "/admin/api/capture-session"},
        {"GET", "/admin/api/capture-session/status"},
    };
  }

  // A request with the usual headers unless the case gives its own: Host,
  // Connection: close, the client key, a JSON content type and the length.
  static std::string request(const std::string& method, const std::string& target, const std::string& body,
                             const std::vector<std::string>& headers = {}, const std::string& version = "HTTP/1.1") {
    auto given = [&](std::string_view name) {
      for (const auto& h : headers)
        if (ascii_lower(h.substr(0, name.size() + 1)) == std::string(name) + ":") return true;
      return false;
    };
    std::string out = method + " " + target + " " + version + "\r\n";
    if (!given("host")) out += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    if (!given("connection")) out += "Connection: close\r\n";
    if (!given("authorization")) out += "Authorization: Bearer " + kClientKey + "\r\n";
    if (!given("content-type")) out += "Content-Type: application/json\r\n";
    if (!given("content-length") && !given("transfer-encoding")) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    for (const auto& h : headers) out += h + "\r\n";
    return out + "\r\n" + body;
  }

  static Answer exchange(const std::string& bytes, bool head = false, RawOptions opts = {}) {
    RawExchange raw;
    try {
      raw = raw_exchange(port_, bytes, opts);
    } catch (const std::exception& e) {
      Answer none;
      none.status_line = e.what();
      return none;
    }
    Answer a = parse_answer(raw.received, head);
    a.timed_out = raw.timed_out;
    return a;
  }

  // The target of the first request line, as routing sees it; the chat
  // route when the bytes hold none.
  static std::string request_target(const std::string& bytes) {
    const std::string line = bytes.substr(0, bytes.find_first_of("\r\n", bytes.find_first_not_of("\r\n")));
    const auto from = line.find_first_of(" \t");
    const auto to = from == std::string::npos ? from : line.find_first_of(" \t", from + 1);
    if (to == std::string::npos) return "/v1/chat/completions";
    return line.substr(from + 1, to - from - 1);
  }

  // Sends one case and checks its answer; the label names the case in a failure.
  static Answer check(const std::string& label, const std::string& target, const std::string& bytes,
                      bool answer_required = true, bool head = false, RawOptions opts = {}) {
    Answer a = exchange(bytes, head, opts);
    ++sent_;
    std::string fault = answer_fault(target, a, answer_required, head);
    EXPECT_EQ(fault, "") << label;
    if (!a.any && answer_required) {
      auto ended = proc_->exit_status();
      ADD_FAILURE() << label << ": no answer (" << a.status_line << "); the gateway "
                    << (ended ? "ended with status " + std::to_string(*ended) : std::string("runs")) << "\n"
                    << proc_->output().substr(0, 4000);
    }
    if (a.body.find(kSecret) != std::string::npos) ADD_FAILURE() << label << ": served a file outside its folder";
    return a;
  }

  // The gateway lives, and the views that show what it stored (the request
  // log, traces, keys, usage) still read back as JSON after the junk.
  static void expect_alive(const std::string& after) {
    ASSERT_FALSE(proc_->exit_status()) << "the gateway died after " << after << "\n" << proc_->output().substr(0, 4000);
    auto a = exchange(request("GET", "/healthz", ""));
    EXPECT_EQ(a.status, 200) << "after " << after;
    for (const char* view : {"/admin/api/logs", "/admin/api/traces?limit=200", "/admin/api/stats", "/admin/api/keys",
                             "/admin/api/usage", "/admin/api/settings", "/admin/api/config", "/v1/files"}) {
      a = exchange(request("GET", view, ""));
      boost::system::error_code ec;
      bj::parse(a.body, ec);
      EXPECT_TRUE(a.status == 200 && !ec) << view << " after " << after << ": " << a.status_line << " "
                                          << a.body.substr(0, 200);
    }
    std::cout << "[ sweep    ] " << after << ": " << sent_ << " requests\n";
    sent_ = 0;
  }

  static inline TempDir* dir_ = nullptr;
  static inline CvgProcess* proc_ = nullptr;
  static inline unsigned short port_ = 0;
  static inline std::string file_id_, response_id_;
  static inline int sent_ = 0;
};

// Bodies no route should choke on, sent to every route whatever its method.
TEST_F(BadInput, HostileBodiesOnEveryRoute) {
  const std::string deep_arrays = R"({"model":"agent_default","messages":)" + std::string(20000, '[') +
                                  std::string(20000, ']') + R"(,"input":)" + std::string(20000, '[') +
                                  std::string(20000, ']') + "}";
  const std::string deep_objects = repeat(R"({"a":)", 20000) + "1" + std::string(20000, '}');
  // Just inside the parser's depth bound: reaches every handler's walk of the body.
  const std::string nested_content = R"({"model":"agent_default","messages":[{"role":"user","content":)" +
                                     std::string(500, '[') + std::string(500, ']') + R"(}],"input":)" +
                                     repeat(R"({"a":)", 500) + "1" + std::string(500, '}') + "}";
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {"malformed", R"({"model": "x", "messages": [)"},
      {"not an object", "[1,2,3]"},
      {"bare string", R"("hello")"},
      {"wrong types",
       R"({"model":[],"messages":5,"input":{"a":1},"prompt":{},"tools":"x","stream":"yes","max_tokens":"many",)"
       R"("temperature":{},"limit":-1,"value":null,"name":7,"purpose":[],"models":"m","bind_port":"p",)"
       R"("model_map":[1],"default_model":{},"tool_relay":"on","reuse_profile":"x","file_ids":5,"tool_choice":3,)"
       R"("previous_response_id":9,"instructions":[],"text":5,"metadata":"m","store":"no","background":1})"},
      {"null items",
       R"({"model":null,"messages":[null,1,"s",{"role":5,"content":{"x":1}},{"role":"user","content":[null,3,)"
       R"({"type":7},{"type":"image_url","image_url":null},{"type":"text","text":null}]}],)"
       R"("input":[null,3,[],{"type":7},{"type":"message","content":null},{"type":"function_call_output"}],)"
       R"("tools":[null,{"type":"function","function":null}],"prompt":[null],"models":[null,5],)"
       R"("model_map":{"a":null},"file_ids":[null]})"},
      {"deep arrays", deep_arrays},
      {"deep objects", deep_objects},
      {"nested within bound", nested_content},
      {"invalid utf-8",
       "{\"model\":\"\xff\xfe\",\"messages\":[{\"role\":\"user\",\"content\":\"\xc3\x28 \xed\xa0\x80\"}],\"input\":\"\x80\"}"},
      {"lone surrogate escape",
       R"({"model":"agent_default","messages":[{"role":"user","content":"\ud800 \udfff"}],"input":"\ud83d"})"},
      {"raw nul", std::string("{\"model\":\"a") + '\0' + R"(b","messages":[{"role":"user","content":"x"}]})"},
      {"escaped nul",
       R"({"model":"agent\u0000default","messages":[{"role":"user","content":"a\u0000b"}],"input":"\u0000",)"
       R"("name":"k\u0000","purpose":"assistants\u0000","models":["\u0000"]})"},
      {"big numbers",
       R"({"model":"agent_default","max_tokens":1e999,"n":-99999999999999999999999,"temperature":1e-400,)"
       R"("messages":[{"role":"user","content":"hi"}],"input":"hi","limit":1e308,"bind_port":1e30,"top_p":-0.0})"},
      {"empty", ""},
      {"whitespace", " \r\n\t "},
      {"trailing garbage", R"({"model":"agent_default","messages":[{"role":"user","content":"hi"}]} x)"},
      {"two documents", R"({"a":1}{"b":2})"},
      {"duplicate keys",
       R"({"model":"agent_default","model":5,"messages":[{"role":"user","content":"hi"}],"messages":null})"},
      {"byte order mark", "\xef\xbb\xbf{\"model\":\"agent_default\",\"input\":\"hi\"}"},
      {"comments", "{/* c */\"model\":\"agent_default\",\"input\":\"hi\"}"},
      {"long string key", "{\"" + std::string(200000, 'k') + "\":1}"},
  };
  for (const auto& route : routes()) {
    for (const auto& [name, body] : bodies) {
      const std::string label = route.method + " " + route.target + " [" + name + "]";
      check(label, route.target, request(route.method, route.target, body), true, route.method == "HEAD");
    }
  }
  expect_alive("hostile bodies");
}

// Valid bodies with one member of the wrong type or shape, top-level or
// nested, on the routes that read JSON: each handler's checks past the
// first, and the turn itself, meet every kind of value.
TEST_F(BadInput, OneWrongMemberInAValidBody) {
  const std::vector<std::string> values = {"null", "5",  "-1",   "1.5",    "1e308", "\"x\"",
                                           "\"\"", "true", "[]", "{}", "[null]", R"({"a":null})"};
  // `V` stands for each value.
  const std::vector<std::string> v1_members = {
      R"("model":V)", R"("messages":V)", R"("input":V)", R"("prompt":V)", R"("stream":V)", R"("stream_options":V)",
      R"("tools":V)", R"("tool_choice":V)", R"("parallel_tool_calls":V)", R"("max_tokens":V)",
      R"("max_output_tokens":V)", R"("temperature":V)", R"("top_p":V)", R"("n":V)", R"("stop":V)",
      R"("response_format":V)", R"("text":V)", R"("instructions":V)", R"("previous_response_id":V)", R"("store":V)",
      R"("background":V)", R"("metadata":V)", R"("user":V)", R"("include":V)", R"("reasoning":V)",
      R"("encoding_format":V)", R"("dimensions":V)", R"("functions":V)", R"("function_call":V)", R"("seed":V)",
      R"("logprobs":V)", R"("conversation":V)", R"("truncation":V)",
      R"("messages":[{"role":"user","content":V}])", R"("messages":[{"role":V,"content":"hi"}])",
      R"("messages":[V])", R"("messages":[{"role":"system","content":"s"},{"role":"user","content":[V]}])",
      R"("messages":[{"role":"assistant","content":null,"tool_calls":V},{"role":"user","content":"hi"}])",
      R"("messages":[{"role":"assistant","tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":V}}]},{"role":"tool","tool_call_id":V,"content":V}])",
      R"("messages":[{"role":"user","content":[{"type":"text","text":V}]}])",
      R"("messages":[{"role":"user","content":[{"type":"image_url","image_url":V}]}])",
      R"("messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":V}}]}])",
      R"("messages":[{"role":"user","content":[{"type":"file","file":V}]}])",
      R"("messages":[{"role":"user","content":[{"type":"file","file":{"file_id":V,"file_data":V}}]}])",
      R"("input":[V])", R"("input":[{"type":"message","role":"user","content":V}])",
      R"("input":[{"role":V,"content":"hi"}])",
      R"("input":[{"role":"user","content":[{"type":"input_text","text":V}]}])",
      R"("input":[{"role":"user","content":[{"type":"input_image","image_url":V}]}])",
      R"("input":[{"role":"user","content":[{"type":"input_file","file_id":V}]}])",
      R"("input":[{"type":"function_call","call_id":V,"name":V,"arguments":V}])",
      R"("input":[{"type":"function_call_output","call_id":V,"output":V}])",
      R"("tools":[V])", R"("tools":[{"type":V}])", R"("tools":[{"type":"function","function":V}])",
      R"("tools":[{"type":"function","function":{"name":V,"parameters":{}}}])",
      R"("tools":[{"type":"function","function":{"name":"f","parameters":V}}])",
      R"("tools":[{"type":"function","name":"f","parameters":V}])",
      R"("tools":[{"type":"function","name":"f","parameters":{"type":"object","properties":V,"required":V}}])",
      R"("tool_choice":{"type":"function","function":V})", R"("text":{"format":V})",
      R"("response_format":{"type":"json_schema","json_schema":V})",
  };
  const std::vector<std::string> admin_members = {
      R"("tool_relay":V)", R"("poll_interval":V)", R"("run_timeout":V)", R"("price_map":V)",
      R"("price_map":{"m":V})", R"("price_map":{"m":{"in":V,"out":V}})", R"("bind_host":V)", R"("bind_port":V)",
      R"("model_map":V)", R"("model_map":{"m":V})", R"("model_map":{"":V})", R"("default_agent":V)", R"("label":V)",
      R"("models":V)", R"("models":[V])", R"("models":[{"slug":V,"model_id":"m"}])",
      R"("models":[{"slug":"s","model_id":V,"name":V,"effort":V,"max_thinking_tokens":V,"fast_mode":V}])",
      R"("dry_run":V)", R"("ids":V)", R"("ids":[V])", R"("prefix":V)", R"("slug":V)", R"("model":V)",
      R"("agent_id":V)", R"("effort":V)", R"("value":V)",
  };
  const std::string v1_base = R"("model":"agent_default","messages":[{"role":"user","content":"hi"}],"input":"hi","prompt":"hi")";
  const std::vector<std::string> v1_routes = {"/v1/chat/completions", "/v1/completions", "/v1/embeddings",
                                              "/v1/moderations", "/v1/responses"};
  const std::vector<std::string> admin_routes = {"/admin/api/settings", "/admin/api/config", "/admin/api/keys",
                                                 "/admin/api/model-tune", "/admin/api/install", "/admin/api/deprovision"};
  auto fill = [](std::string member, const std::string& value) {
    for (auto at = member.find('V'); at != std::string::npos; at = member.find('V', at + value.size()))
      member.replace(at, 1, value);
    return member;
  };
  for (const auto& member : v1_members) {
    for (const auto& value : values) {
      const std::string one = fill(member, value);
      // The member comes last: in a repeated key the last one counts.
      for (const auto& target : v1_routes) {
        check("POST " + target + " {" + one + "}", target, request("POST", target, "{" + v1_base + "," + one + "}"));
      }
      for (const std::string target : {"/v1/chat/completions", "/v1/responses"}) {
        check("POST " + target + " streamed {" + one + "}", target,
              request("POST", target, "{" + v1_base + R"(,"stream":true,)" + one + "}"));
      }
    }
  }
  for (const auto& member : admin_members) {
    for (const auto& value : values) {
      const std::string one = fill(member, value);
      for (const auto& target : admin_routes)
        check("POST " + target + " {" + one + "}", target, request("POST", target, "{" + one + "}"));
    }
  }
  // What the sweep left as the listen host is at worst a well-formed name:
  // junk such as JSON text there would end the gateway at its next restart.
  Answer a = exchange(request("GET", "/admin/api/settings", ""));
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string left = std::string(bj::parse(a.body).at("bind_host").as_string());
  EXPECT_TRUE(std::regex_match(left, std::regex(R"([A-Za-z0-9.:\[\]-]+)"))) << left;
  expect_alive("one wrong member");
}

// Every path with methods it does not serve, and HEAD where GET is served.
TEST_F(BadInput, WrongMethodsOnEveryRoute) {
  std::map<std::string, std::set<std::string>> served;
  for (const auto& r : routes()) served[r.target].insert(r.method);
  served["/v1/files/" + file_id_].insert("DELETE");  // served, but the file stays for the later cases
  // Paths a parameter route of another method also matches: "clear" is no trace id.
  const std::set<std::string> overlapping = {"/admin/api/traces/clear"};
  const std::vector<std::string> methods = {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "HEAD", "TRACE", "BREW"};
  for (const auto& [target, own] : served) {
    for (const auto& m : methods) {
      if (own.count(m) || (m == "HEAD" && !own.count("GET"))) continue;
      const std::string label = m + " " + target;
      Answer a = check(label, target, request(m, target, R"({"x":1})"), true, m == "HEAD");
      if (m != "HEAD" && m != "OPTIONS" && !overlapping.count(target)) {
        EXPECT_EQ(a.status, 405) << label << ": " << a.body;
      }
    }
  }
  expect_alive("wrong methods");
}

// Headers that are odd, repeated, oversized or not ASCII, on a few routes
// that read bodies and headers.
TEST_F(BadInput, OddAndRepeatedHeaders) {
  const std::string chat = R"({"model":"agent_default","messages":[{"role":"user","content":"hi"}]})";
  const std::string many_small = [] {
    std::string h;
    for (int i = 0; i < 500; ++i) h += (i ? "\r\n" : "") + std::string("X-Many-") + std::to_string(i) + ": v";
    return h;
  }();
  const std::string too_many = [] {
    std::string h;
    for (int i = 0; i < 8000; ++i) h += (i ? "\r\n" : "") + std::string("X-Many-") + std::to_string(i) + ": v";
    return h;
  }();
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    bool answer_required = true;
  };
  const std::vector<Case> cases = {
      {"text/plain body", {"Content-Type: text/plain"}},
      {"no content type", {"Content-Type:"}},
      {"content type with odd charset", {"Content-Type: application/json; charset=ebcdic"}},
      {"two content types", {"Content-Type: application/json", "Content-Type: text/html"}},
      {"multipart without boundary", {"Content-Type: multipart/form-data"}},
      {"multipart with empty boundary", {"Content-Type: multipart/form-data; boundary="}},
      {"multipart with a boundary absent from the body", {"Content-Type: multipart/form-data; boundary=x"}},
      {"multipart with a 200-byte boundary", {"Content-Type: multipart/form-data; boundary=" + std::string(200, 'b')}},
      {"two differing lengths", {"Content-Length: 5", "Content-Length: 7"}},
      {"two equal lengths", {"Content-Length: " + std::to_string(chat.size()), "Content-Length: " + std::to_string(chat.size())}},
      {"negative length", {"Content-Length: -1"}},
      {"length with a sign", {"Content-Length: +71"}},
      {"length not a number", {"Content-Length: seventy"}},
      {"length overflowing", {"Content-Length: 99999999999999999999999999"}},
      {"length shorter than the body", {"Content-Length: 10"}},
      {"length longer than the body", {"Content-Length: 200"}, false},
      {"two account ids", {"X-Account-Id: alpha", "X-Account-Id: beta"}},
      {"unknown account", {"X-Account-Id: nobody"}},
      {"account traversal", {"X-Account-Id: ../../etc/passwd"}},
      {"account not ascii", {"X-Account-Id: \xc3\xa9t\xc3\xa9"}},
      {"account long", {"X-Account-Id: " + std::string(8000, 'a')}},
      {"no key", {"Authorization:"}},
      {"wrong key", {"Authorization: Bearer wrong"}},
      {"two keys", {"Authorization: Bearer wrong", "Authorization: Bearer " + kClientKey}},
      {"odd bearer bytes", {"Authorization: Bearer \x7f\x01"}},
      {"bearer not ascii", {"Authorization: Bearer \xff\xfe\xc3\xa9"}},
      {"basic auth", {"Authorization: Basic Zm9vOmJhcg=="}},
      {"bearer without token", {"Authorization: Bearer"}},
      {"long bearer", {"Authorization: Bearer " + std::string(30000, 'k')}},
      {"two origins", {"Origin: http://evil.example", "Origin: null"}},
      {"cross-site origin", {"Origin: http://evil.example"}},
      {"null origin", {"Origin: null"}},
      {"cross-site fetch", {"Sec-Fetch-Site: cross-site"}},
      {"bad host", {"Host: evil.example"}},
      {"empty host", {"Host:"}},
      {"two hosts", {"Host: 127.0.0.1", "Host: evil.example"}},
      {"host with bad port", {"Host: 127.0.0.1:99999999"}},
      {"host unclosed bracket", {"Host: [::1"}},
      {"host not ascii", {"Host: \xc3\xa9xample.com"}},
      {"host with a path", {"Host: 127.0.0.1/../admin"}},
      {"non-ascii header value", {"X-Name: caf\xc3\xa9 \xff"}},
      {"non-ascii header name", {"X-Caf\xc3\xa9: 1"}},
      {"blank in header name", {"X Name: 1"}},
      {"header without colon", {"X-No-Colon"}},
      {"control byte in value", {"X-Ctl: a\x01" "b"}},
      {"obsolete line folding", {"X-Folded: a", " b"}},
      {"long header line", {"X-Long: " + std::string(70000, 'a')}},
      {"long header just inside the limit", {"X-Long: " + std::string(60000, 'a')}},
      {"many headers", {many_small}},
      {"too many headers", {too_many}},
      {"expect continue", {"Expect: 100-continue"}},
      {"expect unknown", {"Expect: teapot"}},
      {"connection upgrade", {"Connection: Upgrade, close", "Upgrade: h2c", "HTTP2-Settings: AAMAAABkAAQCAAAAAAIAAAAA"}},
      {"websocket upgrade",
       {"Connection: Upgrade, close", "Upgrade: websocket", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
        "Sec-WebSocket-Version: 13"}},
      {"keep-alive", {"Connection: keep-alive, close, whatever"}},
      {"accept odd", {"Accept: text/event-stream;q=abc, */*;q=-1"}},
      {"accept-encoding odd", {"Accept-Encoding: br;q=2, gzip;q=NaN"}},
      {"content-encoding gzip", {"Content-Encoding: gzip"}},
      {"range", {"Range: bytes=99999999999-1"}},
  };
  const std::vector<std::pair<std::string, std::string>> targets = {
      {"POST", "/v1/chat/completions"}, {"POST", "/v1/responses"},     {"POST", "/v1/files"},
      {"POST", "/admin/api/settings"},  {"GET", "/admin/api/stats"},   {"GET", "/v1/files/" + file_id_ + "/content"},
      {"GET", "/admin/ui/app.js"},
  };
  for (const auto& [method, target] : targets) {
    for (const auto& c : cases) {
      const std::string label = method + " " + target + " [" + c.name + "]";
      RawOptions opts;
      opts.seconds = 3;
      opts.half_close = !c.answer_required;
      check(label, target, request(method, target, chat, c.headers), c.answer_required, false, opts);
    }
  }
  expect_alive("odd headers");
}

// Messages whose framing is broken: request lines, versions, chunked
// encoding, a length beside chunked, bytes that are not HTTP at all.
TEST_F(BadInput, BrokenFraming) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string key = "Authorization: Bearer " + kClientKey + "\r\n";
  const std::string chat = R"({"model":"agent_default","messages":[{"role":"user","content":"hi"}]})";
  const std::string head = "POST /v1/chat/completions HTTP/1.1\r\n" + host + key +
                           "Content-Type: application/json\r\nConnection: close\r\n";
  auto hex = [](std::size_t n) {
    std::ostringstream s;
    s << std::hex << n;
    return s.str();
  };
  struct Case {
    const char* name;
    std::string bytes;
    bool answer_required = true;
  };
  const std::vector<Case> cases = {
      {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n" + hex(chat.size()) + "\r\n" + chat + "\r\n0\r\n\r\n"},
      {"chunked with extensions and trailer",
       head + "Transfer-Encoding: chunked\r\n\r\n" + hex(chat.size()) + ";ext=1\r\n" + chat + "\r\n0\r\nX-T: 1\r\n\r\n"},
      {"length beside chunked",
       head + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n" + hex(chat.size()) + "\r\n" + chat +
           "\r\n0\r\n\r\n"},
      {"chunked twice", head + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n"},
      {"gzip then chunked", head + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"},
      {"chunked then gzip", head + "Transfer-Encoding: chunked, gzip\r\n\r\n" + chat},
      {"unknown transfer coding", head + "Transfer-Encoding: teapot\r\n\r\n" + chat},
      {"bad chunk size", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n" + chat + "\r\n0\r\n\r\n"},
      {"negative chunk size", head + "Transfer-Encoding: chunked\r\n\r\n-5\r\nhello\r\n0\r\n\r\n"},
      {"overflowing chunk size", head + "Transfer-Encoding: chunked\r\n\r\nffffffffffffffffffff\r\nab\r\n0\r\n\r\n"},
      {"chunk shorter than its size", head + "Transfer-Encoding: chunked\r\n\r\n10\r\nab\r\n0\r\n\r\n", false},
      {"chunk without its line end", head + "Transfer-Encoding: chunked\r\n\r\n2\r\nabXX0\r\n\r\n"},
      {"chunked body cut off", head + "Transfer-Encoding: chunked\r\n\r\n" + hex(chat.size()) + "\r\n" + chat, false},
      {"body shorter than its length", head + "Content-Length: 500\r\n\r\n" + chat, false},
      {"headers cut off", "POST /v1/chat/completions HTTP/1.1\r\n" + host + "Content-Le", false},
      {"bare line feeds", "GET /healthz HTTP/1.1\n" + host.substr(0, host.size() - 2) + "\nConnection: close\n\n"},
      {"lower-case method", "get /healthz HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"},
      {"unknown method", "BREW /v1/models HTTP/1.1\r\n" + host + key + "Connection: close\r\n\r\n"},
      {"HTTP/1.0 without host", "GET /v1/models HTTP/1.0\r\n" + key + "\r\n"},
      {"HTTP/1.0 post", "POST /v1/chat/completions HTTP/1.0\r\n" + key + "Content-Type: application/json\r\n"
                        "Content-Length: " + std::to_string(chat.size()) + "\r\n\r\n" + chat},
      {"HTTP/1.1 without host", "GET /v1/models HTTP/1.1\r\n" + key + "Connection: close\r\n\r\n"},
      {"HTTP/2.0 line", "GET /v1/models HTTP/2.0\r\n" + host + key + "Connection: close\r\n\r\n"},
      {"HTTP/9.9 line", "GET /v1/models HTTP/9.9\r\n" + host + key + "Connection: close\r\n\r\n"},
      {"no version", "GET /v1/models\r\n" + host + "\r\n"},
      {"http/2 preface", std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")},
      {"absolute-form target", "GET http://127.0.0.1/v1/models HTTP/1.1\r\n" + host + key + "Connection: close\r\n\r\n"},
      {"absolute-form to elsewhere",
       "GET http://evil.example/admin/api/stats HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"},
      {"asterisk target", "OPTIONS * HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"},
      {"authority-form connect", "CONNECT 127.0.0.1:22 HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"},
      {"empty target", "GET  HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"},
      {"blanks in target", "GET /v1/ models HTTP/1.1\r\n" + host + key + "Connection: close\r\n\r\n"},
      {"tab separators", "GET\t/healthz\tHTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"},
      {"blank lines first", "\r\n\r\nGET /healthz HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"},
      {"only a line end", "\r\n", false},
      {"nothing but garbage", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + std::string(64, '\xaa') + "\r\n\r\n"},
      {"nul bytes", std::string(32, '\0') + "\r\n\r\n"},
      {"nul in the request line", std::string("GET /heal\0thz HTTP/1.1\r\n", 25) + host + "Connection: close\r\n\r\n"},
      {"pipelined after close",
       "GET /healthz HTTP/1.1\r\n" + host + "Connection: close\r\n\r\nGET /admin/api/stats HTTP/1.1\r\n" + host + "\r\n"},
      {"smuggled request in a body",
       "POST /healthz HTTP/1.1\r\n" + host + "Content-Length: 6\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"
       "GET /admin/api/stats HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    RawOptions opts;
    opts.seconds = 3;
    opts.half_close = true;
    Answer a = check(std::string("[") + c.name + "]", request_target(c.bytes), c.bytes, c.answer_required, false, opts);
    EXPECT_FALSE(a.timed_out) << c.name << ": the server kept a finished exchange open";
  }
  expect_alive("broken framing");
}

// Traversal and odd paths: nothing outside a served folder comes back, and
// every answer is well formed.
TEST_F(BadInput, OddPathsAndTraversal) {
  const std::vector<std::string> targets = {
      "/admin/../v1/models",
      "/admin/ui/../secret.txt",
      "/admin/ui/../../secret.txt",
      "/admin/ui/..%2fsecret.txt",
      "/admin/ui/%2e%2e/secret.txt",
      "/admin/ui/%2E%2E%2Fsecret.txt",
      "/admin/ui/.%2e/secret.txt",
      "/admin/ui/%252e%252e/secret.txt",
      "/admin/ui/..%5csecret.txt",
      "/admin/ui/..\\secret.txt",
      "/admin/ui/%c0%ae%c0%ae/secret.txt",
      "/admin/ui/app/../../secret.txt",
      "/admin/ui//..//secret.txt",
      "/admin/ui/%00",
      "/admin/ui/app.js%00.html",
      "/admin/ui/" + std::string(300, 'x'),
      "/admin/ui/" + repeat("a/", 2000),
      "/admin/ui/app.js/",
      "/admin/ui/.",
      "/admin/ui/./app.js",
      "/admin/assets/..%2f..%2fsecret.txt",
      "/admin/assets/..",
      "/admin/assets/.",
      "/admin/assets/%2e%2e",
      "/admin/assets/admin.css%00.png",
      "/admin/assets/..%5cadmin.css",
      "/admin/assets/" + std::string(5000, 'z') + ".css",
      "/v1/files/..%2f..%2fetc%2fpasswd/content",
      "/v1/files/%2e%2e/content",
      "/v1/files/%00",
      "/v1/files/a%00b/content",
      "/v1/files/" + std::string(5000, 'f'),
      "/v1/responses/%00",
      "/v1/responses/..%2f..%2fsecret.txt",
      "/admin/api/traces/%00",
      "/admin/api/traces/99999999999999999999999",
      "/admin/api/traces/-1",
      "/admin/api/traces/1e3",
      "/admin/api/traces/%20%201",
      "/%00",
      "/%",
      "/%zz",
      "/%f",
      "/v1/%ff",
      "/v1/%c3%28",
      "/v1/%ed%a0%80",
      "//v1//models",
      "///",
      "/v1/models/",
      "/v1/./models",
      "/v1/models/.",
      "/v1/%2e%2e/admin/api/stats",
      "/V1/MODELS",
      "/v1/models;x=1",
      "/v1/models#frag",
      "/" + repeat("a/", 5000),
      "/" + std::string(60000, 'p'),
      "/v1/files?limit=abc&after=%zz&order=sideways&purpose=%00",
      "/v1/files?limit=-1&limit=99999999999999999999&after=",
      "/v1/files?" + repeat("a=1&", 3000),
      "/v1/models?%",
      "/v1/models?=&&=&%zz=%zz",
      "/admin/api/traces?limit=-5",
      "/admin/api/traces?limit=99999999999999999999999",
      "/admin/api/traces?limit=1e9",
      "/admin/api/usage?range=%ff&since=-1",
      "/admin/api/usage?range=" + std::string(5000, 'r'),
      "/admin/api/stats?key=%ff%00",
      "/admin?key=%zz",
      "/admin/settings?key=" + std::string(3000, 'k'),
      "/healthz?" + std::string(20000, 'q'),
      "/v1/responses/" + response_id_ + "?stream=maybe&starting_after=-9&include[]=%ff",
      "/v1/responses/" + response_id_ + "?stream=true&starting_after=99999999999999999999",
      "/v1/files/" + file_id_ + "/content?x=%00",
  };
  for (const auto& target : targets) {
    for (const char* method : {"GET", "DELETE"}) {
      const std::string label = std::string(method) + " " + printable(target);
      Answer a = check(label, target, request(method, target, ""));
      if (a.status == 200) {
        EXPECT_EQ(a.body.find("root:x:0:0"), std::string::npos) << label;
      }
      // A NUL byte never names a file: a path holding one finds nothing.
      if (target.find("%00") != std::string::npos && target.find('?') == std::string::npos) {
        EXPECT_GE(a.status, 400) << label;
      }
    }
  }
  expect_alive("odd paths");
}

// Each limit passed once: the body limit (by length and by chunks), the
// header limit, the file size, the per-image cap and the image count.
TEST_F(BadInput, LimitsPassedOnceEach) {
  RawOptions opts;
  opts.seconds = 15;
  // The declared length alone is past the body limit: refused before the body.
  const std::string claim = request("POST", "/v1/chat/completions", std::string(256 * 1024, 'x'),
                                    {"Content-Length: 18000000"});
  Answer a = check("declared length past the body limit", "/v1/chat/completions", claim, true, false, opts);
  EXPECT_EQ(a.status, 413) << a.body;
  // Chunks carry no length up front: refused once they pass the limit.
  std::string chunked = request("POST", "/admin/api/settings", "", {"Transfer-Encoding: chunked"});
  const std::string piece(1024 * 1024, 'y');
  for (int i = 0; i < 18; ++i) chunked += "100000\r\n" + piece + "\r\n";
  chunked += "0\r\n\r\n";
  a = check("chunked body past the body limit", "/admin/api/settings", chunked, true, false, opts);
  EXPECT_EQ(a.status, 413) << a.body;
  a = check("header block past its limit", "/v1/models",
            request("GET", "/v1/models", "", {"X-Big: " + std::string(200000, 'h')}), true, false, opts);
  EXPECT_EQ(a.status, 400);

  auto form = [](const std::string& data) {
    return request("POST", "/v1/files", multipart("big.bin", data),
                   {std::string("Content-Type: multipart/form-data; boundary=") + kBoundary});
  };
  a = check("file past the file limit", "/v1/files", form(std::string(1025, 'f')));
  EXPECT_EQ(a.status, 400) << a.body;
  std::string parts;
  for (int i = 0; i < 2000; ++i)
    parts += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"p" + std::to_string(i) +
             "\"\r\n\r\nv\r\n";
  parts += std::string("--") + kBoundary + "--\r\n";
  check("two thousand form parts", "/v1/files",
        request("POST", "/v1/files", parts, {std::string("Content-Type: multipart/form-data; boundary=") + kBoundary}));

  const std::string big_png = "data:image/png;base64,iVBORw0KGgo" + std::string(1401, 'A');
  a = check("image past the per-image cap", "/v1/chat/completions",
            request("POST", "/v1/chat/completions", image_chat(big_png)));
  EXPECT_EQ(a.status, 413) << a.body;
  a = check("seventeen images", "/v1/chat/completions",
            request("POST", "/v1/chat/completions", image_chat("data:image/png;base64,iVBORw0KGgoA", 17)));
  EXPECT_EQ(a.status, 413) << a.body;
  check("image data URI that is not base64", "/v1/chat/completions",
        request("POST", "/v1/chat/completions", image_chat("data:image/png;base64,%%%%****")));
  check("image data URI without a comma", "/v1/chat/completions",
        request("POST", "/v1/chat/completions", image_chat("data:image/png;base64")));
  check("image URL not a data URI", "/v1/chat/completions",
        request("POST", "/v1/chat/completions", image_chat("file:///etc/passwd")));
  expect_alive("limits");
}

// A request trickled in small pieces is answered; idle and stalled
// connections do not keep others from being served.
TEST_F(BadInput, SlowAndIdleClients) {
  RawOptions trickle;
  trickle.seconds = 10;
  trickle.piece = 7;
  trickle.pause = 0.01;
  const std::string chat = R"({"model":"agent_default","messages":[{"role":"user","content":"slow"}]})";
  Answer a = check("trickled chat", "/v1/chat/completions", request("POST", "/v1/chat/completions", chat), true,
                   false, trickle);
  EXPECT_EQ(a.status, 200) << a.body;
  a = check("trickled settings", "/admin/api/settings", request("POST", "/admin/api/settings", R"({"bind_port":"x"})"),
            true, false, trickle);
  EXPECT_EQ(a.status, 400) << a.body;

  // Connections that send nothing, or stop inside the headers or the body.
  std::vector<int> held;
  auto open_with = [&](const std::string& bytes) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    if (!bytes.empty()) ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    held.push_back(fd);
  };
  for (int i = 0; i < 20; ++i) open_with("");
  open_with("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Le");
  open_with(request("POST", "/v1/chat/completions", chat, {"Content-Length: 5000"}));
  // Served meanwhile, over fresh connections.
  for (const std::string target : {"/healthz", "/v1/models", "/admin/api/stats"}) {
    a = check("served beside idle connections: " + target, target, request("GET", target, ""));
    EXPECT_EQ(a.status, 200) << target;
  }
  a = check("chat beside idle connections", "/v1/chat/completions", request("POST", "/v1/chat/completions", chat));
  EXPECT_EQ(a.status, 200) << a.body;
  // The idle ones are still owed nothing; the server has not answered them.
  for (int fd : held) {
    char c;
    EXPECT_LE(::recv(fd, &c, 1, MSG_DONTWAIT), 0);
    ::close(fd);
  }
  expect_alive("slow clients");
}

// The restart route reads no input: a hostile body still restarts the
// gateway (`cvg serve` allows it), which comes back on its stored port and
// serves again. Last, as it replaces the process.
TEST_F(BadInput, RestartWithAHostileBodyComesBack) {
  const std::string target = "/admin/api/server/restart";
  // Refused before the route: the process stays.
  Answer a = check("cross-site restart", target, request("POST", target, "", {"Origin: http://evil.example"}));
  EXPECT_EQ(a.status, 403) << a.body;
  a = check("restart with a bad host", target, request("POST", target, "", {"Host: evil.example"}));
  EXPECT_EQ(a.status, 403) << a.body;
  for (const char* m : {"GET", "PUT", "DELETE"}) {
    a = check(std::string(m) + " " + target, target, request(m, target, "{"));
    EXPECT_EQ(a.status, 405) << m;
  }
  // The sweep stored well-formed hosts and ports of every kind ("x", port
  // 5); the restart is to come back where the test can reach it.
  const std::string home = R"({"bind_host":"127.0.0.1","bind_port":)" + std::to_string(port_) + "}";
  a = check("settings back to this address", "/admin/api/settings", request("POST", "/admin/api/settings", home));
  ASSERT_EQ(a.status, 200) << a.body;
  a = check("restart with malformed JSON", target, request("POST", target, R"({"model": [)"));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(bj::parse(a.body).at("restarted"), true) << a.body;
  // The new run prints its banner again, then listens again.
  auto runs = [] {
    const std::string out = proc_->stdout_text();
    std::size_t n = 0;
    for (auto at = out.find("Gateway on http"); at != std::string::npos; at = out.find("Gateway on http", at + 1)) ++n;
    return n;
  };
  bool back = false;
  for (int i = 0; i < 200 && !back; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    back = runs() == 2 && exchange(request("GET", "/healthz", "")).status == 200;
  }
  EXPECT_TRUE(back) << proc_->output().substr(0, 4000);
  expect_alive("restart");
}
