// `cvg serve --workers 2` on one SQLite state file against the stand-in
// platform: connections spread over both workers, and whichever worker a
// request reaches, the guarantees and the state are the same: one send for
// identical follow-ups, a cancel through one ends the other's stream, a key
// or a setting made through one holds on the other, and the admin request
// log shows both. A killed worker is replaced; SIGTERM to the supervisor
// ends every worker.
#include "beast_reply.hpp"
#include "mcp_platform.hpp"
#include "request_bodies.hpp"
#include "support.hpp"
#include "support/eventually.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace e2e;
namespace bj = boost::json;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

// One keep-alive connection; every exchange is bounded in time.
class Connection {
 public:
  explicit Connection(unsigned short port) : stream_(io_) {
    stream_.expires_after(std::chrono::seconds(10));
    bool done = false;
    stream_.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [&](beast::error_code ec) {
      failure_ = ec;
      done = true;
    });
    run();
    if (!done || failure_) throw beast::system_error(failure_);
  }

  HttpReply request(const std::string& method, const std::string& target, const std::string& body = {},
                    const std::map<std::string, std::string>& headers = {}, double seconds = 30.0) {
    bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    if (!body.empty()) req.set(bhttp::field::content_type, "application/json");
    for (const auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    req.prepare_payload();
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    stream_.expires_after(std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
    bhttp::async_write(stream_, req, [&](beast::error_code wec, std::size_t) {
      if (wec) {
        failure_ = wec;
        return;
      }
      bhttp::async_read(stream_, buf_, parser, [&](beast::error_code rec, std::size_t) { failure_ = rec; });
    });
    run();
    if (failure_) throw beast::system_error(failure_);
    return to_http_reply(parser.release());
  }

  // Sends the bytes and reads until the server closes (or `seconds` pass:
  // what came so far, `timed_out` set).
  RawExchange raw(const std::string& bytes, double seconds) {
    RawExchange out;
    stream_.expires_after(std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
    std::array<char, 4096> chunk;
    std::function<void()> read_more = [&] {
      stream_.async_read_some(asio::buffer(chunk), [&](beast::error_code ec, std::size_t n) {
        out.received.append(chunk.data(), n);
        if (ec == beast::error::timeout) out.timed_out = true;
        if (!ec) read_more();
      });
    };
    asio::async_write(stream_, asio::buffer(bytes), [&](beast::error_code ec, std::size_t n) {
      out.sent = n;
      if (!ec) read_more();
    });
    run();
    return out;
  }

 private:
  void run() {
    io_.restart();
    io_.run();
  }

  asio::io_context io_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  beast::error_code failure_;
};

bool process_gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The pids of the "worker N listening" lines, in order.
std::vector<int> listening_workers(const std::string& output) {
  static const std::regex line(R"(worker (\d+) listening)");
  std::vector<int> out;
  for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it)
    out.push_back(std::stoi((*it)[1].str()));
  return out;
}

class Workers : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = mcp_env_with_bundle(platform_, dir_);
    env_["GATEWAY_POLL_INTERVAL"] = "0.1";
    env_["GATEWAY_STATE_PATH"] = dir_.file("state.db");
    // Port 0: the supervisor picks the port once and every worker listens on it.
    gw_ = std::make_unique<CvgProcess>(std::vector<std::string>{"serve", "--port", "0", "--workers", "2"}, env_);
    ASSERT_TRUE(cvg::testing::eventually([&] { return listening_workers(gw_->output()).size() >= 2; }, 20.0,
                                         std::chrono::milliseconds(20)))
        << gw_->output();
    std::smatch m;
    const std::string out = gw_->output();
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(on http://127\.0\.0\.1:(\d+))"))) << out;
    port_ = static_cast<unsigned short>(std::stoi(m[1].str()));
    ASSERT_NE(out.find("workers: 2"), std::string::npos) << out;
    pids_ = listening_workers(out);
  }

  // A connection the given worker accepted (found by asking on new ones).
  std::unique_ptr<Connection> connection_to(int pid) {
    for (int i = 0; i < 200; ++i) {
      auto c = std::make_unique<Connection>(port_);
      if (c->request("GET", "/healthz").headers["x-gateway-worker"] == std::to_string(pid)) return c;
    }
    ADD_FAILURE() << "no connection reached worker " << pid;
    return nullptr;
  }

  std::string query_one(const char* sql) {
    sqlite3* db = nullptr;
    std::string value;
    if (sqlite3_open_v2(dir_.file("state.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 5000);
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        value = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return value;
  }

  FakePlatform platform_;
  TempDir dir_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<CvgProcess> gw_;
  unsigned short port_ = 0;
  std::vector<int> pids_;
};

}  // namespace

// New connections reach both workers, and the admin log of either lists the
// requests of both, each with the pid of the worker that served it.
TEST_F(Workers, RequestsSpreadOverBothAndEitherAdminLogShowsBoth) {
  std::set<std::string> served_by;
  for (int i = 0; i < 60 && served_by.size() < 2; ++i)
    served_by.insert(get(port_, "/v1/models?i=" + std::to_string(i)).headers["x-gateway-worker"]);
  ASSERT_EQ(served_by, (std::set<std::string>{std::to_string(pids_[0]), std::to_string(pids_[1])}));

  for (int pid : pids_) {
    auto c = connection_to(pid);
    ASSERT_TRUE(c);
    std::set<long long> in_log;
    // The other worker's entries reach the store with its next batch.
    ASSERT_TRUE(cvg::testing::eventually([&] {
      auto logs = bj::parse(c->request("GET", "/admin/api/logs").body);
      in_log.clear();
      for (const auto& e : logs.at("data").as_array()) in_log.insert(e.at("pid").to_number<long long>());
      return in_log.size() == 2;
    }, 10.0, std::chrono::milliseconds(20)));
    EXPECT_EQ(in_log, (std::set<long long>{pids_[0], pids_[1]}));
    auto stats = bj::parse(c->request("GET", "/admin/api/stats").body);
    EXPECT_GE(stats.at("requests_total").to_number<long long>(), 2);
  }
}

// The same follow-up on both workers at once: one send to the platform, one response.
TEST_F(Workers, IdenticalFollowUpsOnBothWorkersMakeOneSend) {
  auto a = connection_to(pids_[0]);
  auto b = connection_to(pids_[1]);
  ASSERT_TRUE(a && b);
  auto first = a->request("POST", "/v1/responses", weather_tool_ask("Huế"));
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string follow_up = weather_tool_follow_up(first.body);
  ASSERT_FALSE(follow_up.empty()) << first.body;
  platform_.arm_fault("send_message", "slow", 1, 1500);
  auto on_a = std::async(std::launch::async, [&] { return a->request("POST", "/v1/responses", follow_up); });
  auto on_b = std::async(std::launch::async, [&] { return b->request("POST", "/v1/responses", follow_up); });
  const auto ra = on_a.get();
  const auto rb = on_b.get();
  ASSERT_EQ(ra.status, 200) << ra.body << gw_->output();
  ASSERT_EQ(rb.status, 200) << rb.body << gw_->output();
  EXPECT_EQ(bj::parse(ra.body).at("id"), bj::parse(rb.body).at("id"));
  EXPECT_EQ(platform_.tool_calls("send_message"), 1);
}

// A cancel through one worker ends the stream the other serves.
TEST_F(Workers, ACancelThroughOneWorkerStopsTheOthersStream) {
  auto a = connection_to(pids_[0]);
  auto b = connection_to(pids_[1]);
  ASSERT_TRUE(a && b);
  auto first = a->request("POST", "/v1/responses", weather_tool_ask("Huế"));
  ASSERT_EQ(first.status, 200) << first.body;
  bj::object streamed = bj::parse(weather_tool_follow_up(first.body)).as_object();
  streamed["stream"] = true;
  platform_.arm_fault("send_message", "slow", 1, 4000);
  auto stream = std::async(std::launch::async,
                           [&] { return a->raw(stream_request(port_, bj::serialize(streamed)), 20.0); });
  std::string rid;
  ASSERT_TRUE(cvg::testing::eventually([&] {
    rid = query_one("SELECT id FROM responses WHERE status = 'in_progress'");
    return !rid.empty();
  }, 15.0, std::chrono::milliseconds(25)));
  auto cancelled = b->request("POST", "/v1/responses/" + rid + "/cancel");
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  const auto got = stream.get();
  EXPECT_FALSE(got.timed_out) << got.received;
  EXPECT_NE(got.received.find("data: [DONE]"), std::string::npos) << got.received;
  EXPECT_EQ(got.received.find("response.completed"), std::string::npos) << got.received;
  EXPECT_EQ(query_one(("SELECT status FROM responses WHERE id = '" + rid + "'").c_str()), "cancelled");
}

// A key made through one worker admits on the other at once, and from then
// on the other refuses requests without it; a model mapped through one
// worker is served by the other.
TEST_F(Workers, AKeyAndASettingMadeThroughOneHoldOnTheOtherAtOnce) {
  auto a = connection_to(pids_[0]);
  auto b = connection_to(pids_[1]);
  ASSERT_TRUE(a && b);
  auto listed = [&] { return b->request("GET", "/v1/models").body.find("\"team-model\"") != std::string::npos; };
  EXPECT_FALSE(listed()) << "not mapped yet";
  auto mapped = a->request("POST", "/admin/api/config", R"({"model_map": {"team-model": "agent_echo"}})");
  ASSERT_EQ(mapped.status, 200) << mapped.body;
  EXPECT_TRUE(listed());
  const std::string chat = R"({"model": "team-model", "messages": [{"role": "user", "content": "hi"}]})";
  auto served = b->request("POST", "/v1/chat/completions", chat);
  EXPECT_EQ(served.status, 200) << served.body;
  EXPECT_NE(served.body.find("echo: "), std::string::npos) << served.body;

  auto made = a->request("POST", "/admin/api/keys", R"({"label": "team"})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string key(bj::parse(made.body).at("key").as_string());
  EXPECT_EQ(b->request("GET", "/v1/models", {}, {{"authorization", "Bearer " + key}}).status, 200);
  // A refused request closes its connection: a fresh one to the same worker.
  b = connection_to(pids_[1]);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->request("GET", "/v1/models").status, 401);
}

// A worker killed outright is replaced; requests made one after another
// meanwhile fail at most for the one the killed worker held.
TEST_F(Workers, AKilledWorkerIsReplacedAndTheOtherServesMeanwhile) {
  std::atomic<bool> stop{false};
  std::atomic<int> ok{0}, failed{0};
  std::thread client([&] {
    while (!stop) {
      try {
        (get(port_, "/v1/models").status == 200 ? ok : failed)++;
      } catch (...) {
        failed++;
      }
    }
  });
  ASSERT_TRUE(cvg::testing::eventually([&] { return ok > 20; }, 10.0));
  ASSERT_EQ(::kill(pids_[0], SIGKILL), 0);
  const bool replaced = cvg::testing::eventually([&] { return listening_workers(gw_->output()).size() >= 3; }, 20.0,
                                                 std::chrono::milliseconds(20));
  const int before = ok;
  cvg::testing::eventually([&] { return ok > before + 20; }, 10.0);
  stop = true;
  client.join();
  ASSERT_TRUE(replaced) << gw_->output();
  EXPECT_LE(failed.load(), 1) << gw_->output();
  const int fresh = listening_workers(gw_->output()).at(2);
  EXPECT_NE(gw_->output().find("worker " + std::to_string(pids_[0]) + " ended (signal 9)"), std::string::npos)
      << gw_->output();
  auto c = connection_to(fresh);
  ASSERT_TRUE(c) << "the new worker serves";
}

// SIGTERM to the supervisor stops every worker before it exits.
TEST_F(Workers, SigtermToTheSupervisorStopsEveryWorker) {
  EXPECT_EQ(gw_->terminate(), 0) << gw_->output();
  for (int pid : pids_) EXPECT_TRUE(process_gone(pid)) << "worker " << pid;
}

// `--workers` takes a number or auto; anything else is refused before anything starts.
TEST(WorkersOption, AnythingButANumberOrAutoIsRefused) {
  for (const char* value : {"0", "two", "1.5"}) {
    CvgProcess p({"serve", "--mock", "--port", "0", "--workers", value});
    EXPECT_EQ(p.wait_exit(), 1) << value;
    EXPECT_NE(p.output().find("--workers"), std::string::npos) << p.output();
  }
}
