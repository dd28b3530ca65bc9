// Faults under a running gateway.
//
// The platform failing (HTTP 500 or a JSON-RPC error), hanging, dropping the
// connection or trickling an answer that never ends at each step of a turn
// (create, send, poll, upload, token refresh): the client gets a clear error in its
// envelope within a bounded time, the platform saw the act at most once, and
// the gateway serves the next request as usual. Then `cvg serve` killed while
// database writes are in flight, and the state database's file system full.
#include "mcp_platform.hpp"
#include "request_bodies.hpp"
#include "support.hpp"


#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

using namespace e2e;
namespace bj = boost::json;

namespace {

// Every answer must arrive within this many seconds; the gateway's own
// time-outs below are far shorter, so only a wait without bound runs into it.
constexpr double kBound = 20.0;

// Platform time-outs of the gateway under test: each wait for bytes of an
// answer, and one whole turn.
const char* kHttpTimeout = "1.5";
const char* kRunTimeout = "2.5";

long long number(const bj::object& o, const char* key) {
  const auto* v = o.if_contains(key);
  return v ? v->to_number<long long>() : 0;
}
long long tool_calls(const bj::object& stats, const char* name) {
  return number(stats.at("tool_calls").as_object(), name);
}
long long faults(const bj::object& stats, const char* step) { return number(stats.at("faults").as_object(), step); }

HttpReply post(unsigned short port, const std::string& target, const std::string& body) {
  return http(port, "POST", target, body, {{"content-type", "application/json"}}, kBound);
}

HttpReply chat(unsigned short port, const std::string& model, const std::string& text) {
  const bj::object body{{"model", model}, {"messages", bj::array{bj::object{{"role", "user"}, {"content", text}}}}};
  return post(port, "/v1/chat/completions", bj::serialize(body));
}

// A chat whose one user message carries a 1x1 PNG.
HttpReply image_chat(unsigned short port) { return post(port, "/v1/chat/completions", image_chat_body()); }

struct Expected {
  int status;
  const char* type;
  const char* code;
  const char* message_start;
};

// The answer is the OpenAI error envelope with the expected status, type,
// code and start of the message.
void expect_error(const HttpReply& r, const Expected& want) {
  ASSERT_EQ(r.status, want.status) << r.body;
  const auto parsed = bj::parse(r.body);
  ASSERT_TRUE(parsed.is_object() && parsed.as_object().contains("error")) << r.body;
  const auto& err = parsed.at("error").as_object();
  EXPECT_EQ(err.at("type"), want.type) << r.body;
  EXPECT_EQ(err.at("code"), want.code) << r.body;
  EXPECT_TRUE(err.contains("param")) << r.body;
  const std::string message(err.at("message").as_string());
  EXPECT_EQ(message.rfind(want.message_start, 0), 0u) << message;
}

class PlatformFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = mcp_env_with_bundle(platform_, dir_);
    env["GATEWAY_HTTP_TIMEOUT"] = kHttpTimeout;
    env["GATEWAY_RUN_TIMEOUT"] = kRunTimeout;
    env["GATEWAY_STATE_PATH"] = dir_.file("state.db");
    cvg_ = std::make_unique<CvgProcess>(std::vector<std::string>{"serve", "--port", "0"}, env);
    port_ = cvg_->wait_port();
    ASSERT_NE(port_, 0) << cvg_->output();
  }

  // A plain chat after the fault: answered, and delivered once.
  void expect_serves_again() {
    const long long before = number(platform_.stats(), "delivered");
    auto r = chat(port_, "agent_fast", "business as usual");
    ASSERT_EQ(r.status, 200) << r.body << cvg_->output();
    EXPECT_NE(r.body.find("fast: business as usual"), std::string::npos) << r.body;
    EXPECT_EQ(number(platform_.stats(), "delivered") - before, 1);
    EXPECT_FALSE(cvg_->exit_status().has_value());
  }

  FakePlatform platform_;
  TempDir dir_;
  unsigned short port_ = 0;
  std::unique_ptr<CvgProcess> cvg_;
};

struct ActCase {
  const char* kind;
  Expected want;
  long long acts;  // times the platform carried the act out for the failed request
};

TEST_F(PlatformFaults, CreatingTheThread) {
  const std::vector<ActCase> cases = {
      {"fail", {502, "server_error", "upstream_error", "Upstream HTTP 500: injected create_thread failure"}, 0},
      {"rpc-error",
       {502, "server_error", "upstream_error", "Upstream MCP error: MCP error -32603: injected create_thread failure"},
       0},
      {"hang", {504, "server_error", "upstream_timeout", "Upstream timed out."}, 1},
      {"drop", {502, "server_error", "upstream_error", "Upstream connection error: "}, 1},
      // An answer that keeps coming without ever ending is bounded like one that never starts.
      {"trickle", {504, "server_error", "upstream_timeout", "Upstream timed out."}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const auto before = platform_.stats();
    platform_.arm_fault("create_thread", c.kind);
    expect_error(chat(port_, "agent_fast", std::string("once ") + c.kind), c.want);
    const auto after = platform_.stats();
    EXPECT_EQ(faults(after, "create_thread") - faults(before, "create_thread"), 1);
    // A thread whose answer was lost is not created a second time.
    EXPECT_EQ(tool_calls(after, "create_thread") - tool_calls(before, "create_thread"), c.acts);
    EXPECT_EQ(number(after, "delivered") - number(before, "delivered"), c.acts);
    expect_serves_again();
  }
}

TEST_F(PlatformFaults, SendingAFollowUp) {
  const Expected failed{502, "server_error", "upstream_send_failed", "upstream send_message failed: "};
  for (const char* kind : {"fail", "rpc-error", "hang", "drop", "trickle"}) {
    SCOPED_TRACE(kind);
    // A first turn that calls the tool; the follow-up carries its output.
    auto first = post(port_, "/v1/responses", weather_tool_ask(kind));
    ASSERT_EQ(first.status, 200) << first.body;
    const std::string body = weather_tool_follow_up(first.body);
    ASSERT_FALSE(body.empty()) << first.body;

    const auto before = platform_.stats();
    platform_.arm_fault("send_message", kind);
    expect_error(post(port_, "/v1/responses", body), failed);
    const bool delivered_anyway = std::string(kind) != "fail" && std::string(kind) != "rpc-error";
    auto mid = platform_.stats();
    EXPECT_EQ(faults(mid, "send_message") - faults(before, "send_message"), 1);
    EXPECT_EQ(number(mid, "delivered") - number(before, "delivered"), delivered_anyway ? 1 : 0);

    // The client's retry of the same request finds the message on the thread
    // when it arrived, and sends it when it did not: once in all.
    auto retry = post(port_, "/v1/responses", body);
    ASSERT_EQ(retry.status, 200) << retry.body << cvg_->output();
    EXPECT_EQ(bj::parse(retry.body).at("status"), "completed") << retry.body;
    const auto after = platform_.stats();
    EXPECT_EQ(tool_calls(after, "send_message") - tool_calls(before, "send_message"), 1);
    EXPECT_EQ(number(after, "delivered") - number(before, "delivered"), 1);
    expect_serves_again();
  }
}

TEST_F(PlatformFaults, ReadingTheThread) {
  struct Case {
    const char* kind;
    int count;
    std::optional<Expected> want;  // none: the turn is answered
  };
  const std::vector<Case> cases = {
      {"fail", 1, Expected{502, "server_error", "upstream_error", "Upstream HTTP 500: injected get_thread failure"}},
      {"rpc-error", 1,
       Expected{502, "server_error", "upstream_error",
                "Upstream MCP error: MCP error -32603: injected get_thread failure"}},
      // A poll that times out or loses its connection is a blip: the next poll answers.
      {"hang", 1, std::nullopt},
      {"drop", 1, std::nullopt},
      {"trickle", 1, std::nullopt},
      // Polls that keep hanging end with the turn's time-out.
      {"hang", 2, Expected{504, "server_error", "upstream_timeout", "Upstream turn exceeded "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " x" + std::to_string(c.count));
    const auto before = platform_.stats();
    platform_.arm_fault("get_thread", c.kind, c.count);
    const std::string text = std::string("poll ") + c.kind + std::to_string(c.count);
    auto reply = chat(port_, "agent_fast", text);
    if (c.want) {
      expect_error(reply, *c.want);
    } else {
      ASSERT_EQ(reply.status, 200) << reply.body;
      EXPECT_NE(reply.body.find("fast: " + text), std::string::npos) << reply.body;
    }
    platform_.arm_fault("get_thread", c.kind, 0);  // whatever the turn left unused
    const auto after = platform_.stats();
    EXPECT_GE(faults(after, "get_thread") - faults(before, "get_thread"), 1);
    EXPECT_EQ(tool_calls(after, "create_thread") - tool_calls(before, "create_thread"), 1);
    EXPECT_EQ(number(after, "delivered") - number(before, "delivered"), 1);
    expect_serves_again();
  }
}

TEST_F(PlatformFaults, UploadingAnImage) {
  const Expected failed{502, "server_error", "attachment_upload_failed",
                        "1/1 image upload(s) failed; a tool-critical multimodal turn is all-or-nothing."};
  for (const char* kind : {"fail", "hang", "drop"}) {
    SCOPED_TRACE(kind);
    const auto before = platform_.stats();
    platform_.arm_fault("upload", kind);
    expect_error(image_chat(port_), failed);
    const auto after = platform_.stats();
    EXPECT_EQ(faults(after, "upload") - faults(before, "upload"), 1);
    // The file is put once at most, and no turn starts without it.
    const long long stored = std::string(kind) == "fail" ? 0 : 1;
    const auto uploads = [](const bj::object& stats) { return static_cast<long long>(stats.at("uploads").as_array().size()); };
    EXPECT_EQ(uploads(after) - uploads(before), stored);
    EXPECT_EQ(tool_calls(after, "create_thread") - tool_calls(before, "create_thread"), 0);
    EXPECT_EQ(number(after, "delivered") - number(before, "delivered"), 0);

    auto ok = image_chat(port_);
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_NE(ok.body.find("attachments: image-1.png image/png 33 bytes"), std::string::npos) << ok.body;
    expect_serves_again();
  }
}

// Each case runs a gateway whose access token has under a minute left, so its
// first request refreshes; the refresh token rotates from case to case.
TEST(PlatformTokenFaults, RefreshingTheToken) {
  FakePlatform platform;
  TempDir dir;
  std::string live_refresh = "R0";
  const std::vector<std::pair<const char*, Expected>> cases = {
      // Any refusal of the refresh counts as a rejection of the token.
      {"fail", {401, "auth_error", "oauth_refresh_revoked", "OAuth refresh was rejected (HTTP 500: injected token failure)"}},
      {"hang", {504, "server_error", "upstream_timeout", "Upstream timed out."}},
      {"drop", {502, "server_error", "upstream_error", "Upstream connection error: "}},
  };
  for (const auto& [kind, want] : cases) {
    SCOPED_TRACE(kind);
    const std::string token_file = dir.file(std::string("tokens-") + kind + ".json");
    write_bundle(token_file, "A0", live_refresh, unix_now() + 30, platform.origin() + "/api/oauth/token");
    auto env = mcp_env(platform, token_file);
    env["GATEWAY_HTTP_TIMEOUT"] = kHttpTimeout;
    CvgProcess cvg({"serve", "--port", "0"}, env);
    const unsigned short port = cvg.wait_port();
    ASSERT_NE(port, 0) << cvg.output();

    const auto before = platform.stats();
    platform.arm_fault("token", kind);
    expect_error(chat(port, "agent_fast", "needs a fresh token"), want);
    const auto mid = platform.stats();
    EXPECT_EQ(faults(mid, "token") - faults(before, "token"), 1);
    EXPECT_EQ(number(mid, "token_requests") - number(before, "token_requests"), 1);  // not posted again
    EXPECT_EQ(number(mid, "mcp_posts"), number(before, "mcp_posts"));                // nothing went on without it
    EXPECT_EQ(read_json_file(token_file).at("refresh_token").as_string(), live_refresh);

    auto ok = chat(port, "agent_fast", "refreshed");
    ASSERT_EQ(ok.status, 200) << ok.body << cvg.output();
    const auto after = platform.stats();
    EXPECT_EQ(number(after, "token_requests") - number(before, "token_requests"), 2);
    const std::string rotated(read_json_file(token_file).at("refresh_token").as_string());
    EXPECT_NE(rotated, live_refresh);
    live_refresh = rotated;
  }
}

// ---- the state database under a killed process and a full disk ----

const char* kAdminKey = "adm-fault";
const char* kBoundary = "fault-test-boundary-5c1e";

HttpReply create_key(unsigned short port, const std::string& label) {
  return http(port, "POST", "/admin/api/keys", bj::serialize(bj::object{{"label", label}}),
              {{"content-type", "application/json"}, {"authorization", std::string("Bearer ") + kAdminKey}}, kBound);
}

HttpReply list_keys(unsigned short port) {
  return http(port, "GET", "/admin/api/keys", "", {{"authorization", std::string("Bearer ") + kAdminKey}}, kBound);
}

HttpReply upload_file(unsigned short port, const std::string& client_key, const std::string& name,
                      const std::string& data) {
  const std::string b = kBoundary;
  const std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"purpose\"\r\n\r\nassistants\r\n--" + b +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
                           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" + b + "--\r\n";
  return http(port, "POST", "/v1/files", body,
              {{"content-type", "multipart/form-data; boundary=" + b}, {"authorization", "Bearer " + client_key}},
              kBound);
}

HttpReply client_get(unsigned short port, const std::string& client_key, const std::string& target) {
  return http(port, "GET", target, "", {{"authorization", "Bearer " + client_key}}, kBound);
}

// Writes a client was told had succeeded.
struct Acknowledged {
  std::mutex mu;
  std::set<std::int64_t> key_ids;
  std::map<std::string, std::string> files;  // id -> bytes

  std::size_t size() {
    std::lock_guard lock(mu);
    return key_ids.size() + files.size();
  }
};

// What the database file holds, read with SQLite directly and read-only.
struct DbContents {
  std::string integrity;
  std::set<std::int64_t> key_ids;
  std::map<std::string, std::string> files;
};

DbContents read_database(const std::string& path) {
  DbContents out;
  sqlite3* db = nullptr;
  const std::string uri = "file:" + path + "?mode=ro";
  if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
    out.integrity = std::string("cannot open: ") + sqlite3_errmsg(db);
    sqlite3_close(db);
    return out;
  }
  auto each_row = [db](const char* sql, auto&& row) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return false;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) row(st);
    sqlite3_finalize(st);
    return rc == SQLITE_DONE;
  };
  auto text = [](sqlite3_stmt* st, int col) {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(st, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, col))) : std::string();
  };
  std::vector<std::string> problems;
  if (!each_row("PRAGMA integrity_check", [&](sqlite3_stmt* st) { problems.push_back(text(st, 0)); }))
    problems.push_back(std::string("integrity_check failed: ") + sqlite3_errmsg(db));
  for (const auto& p : problems) out.integrity += (out.integrity.empty() ? "" : "; ") + p;
  each_row("SELECT id FROM api_keys", [&](sqlite3_stmt* st) { out.key_ids.insert(sqlite3_column_int64(st, 0)); });
  each_row("SELECT id, data FROM files", [&](sqlite3_stmt* st) { out.files[text(st, 0)] = text(st, 1); });
  sqlite3_close(db);
  return out;
}

// Every acknowledged write is in the file, byte for byte, and the file is sound.
void expect_durable(const std::string& db_path, Acknowledged& acked) {
  const DbContents db = read_database(db_path);
  EXPECT_EQ(db.integrity, "ok");
  std::lock_guard lock(acked.mu);
  for (auto id : acked.key_ids) EXPECT_TRUE(db.key_ids.count(id)) << "acknowledged key " << id << " is lost";
  for (const auto& [id, bytes] : acked.files) {
    auto it = db.files.find(id);
    if (it == db.files.end()) {
      ADD_FAILURE() << "acknowledged file " << id << " is lost";
    } else {
      EXPECT_EQ(it->second, bytes) << "file " << id;
    }
  }
}

// The running gateway lists every acknowledged key and file.
void expect_served(unsigned short port, const std::string& client_key, Acknowledged& acked) {
  auto keys = list_keys(port);
  ASSERT_EQ(keys.status, 200) << keys.body;
  std::set<std::int64_t> listed_keys;
  const auto key_list = bj::parse(keys.body);
  for (const auto& k : key_list.at("data").as_array()) listed_keys.insert(k.at("id").to_number<std::int64_t>());
  auto files = client_get(port, client_key, "/v1/files");
  ASSERT_EQ(files.status, 200) << files.body;
  std::set<std::string> listed_files;
  const auto file_list = bj::parse(files.body);
  for (const auto& f : file_list.at("data").as_array()) listed_files.insert(std::string(f.at("id").as_string()));
  std::lock_guard lock(acked.mu);
  for (auto id : acked.key_ids) EXPECT_TRUE(listed_keys.count(id)) << "key " << id;
  for (const auto& [id, bytes] : acked.files) EXPECT_TRUE(listed_files.count(id)) << "file " << id;
}

// Creates keys (even writers) or uploads files (odd writers) one after the
// other until told to stop or the connection dies; records each success.
void write_until_stopped(unsigned short port, const std::string& client_key, int writer, Acknowledged& acked,
                         const std::atomic<bool>& stop) {
  std::mt19937 rng(static_cast<unsigned>(writer * 7919 + port));
  for (int i = 0; !stop; ++i) {
    const std::string name = "w" + std::to_string(writer) + "-" + std::to_string(port) + "-" + std::to_string(i);
    try {
      if (writer % 2 == 0) {
        auto r = create_key(port, name);
        if (r.status != 200) return;
        const auto id = bj::parse(r.body).at("id").to_number<std::int64_t>();
        std::lock_guard lock(acked.mu);
        acked.key_ids.insert(id);
      } else {
        std::string data(16 * 1024 + rng() % (48 * 1024), '\0');
        for (auto& ch : data) ch = static_cast<char>('a' + rng() % 26);
        auto r = upload_file(port, client_key, name + ".txt", data);
        if (r.status != 200) return;
        const std::string id(bj::parse(r.body).at("id").as_string());
        std::lock_guard lock(acked.mu);
        acked.files[id] = std::move(data);
      }
    } catch (...) {
      return;  // the process died under the request
    }
  }
}

TEST(KilledDuringWrites, NothingAcknowledgedIsLostAndTheDatabaseStaysSound) {
  TempDir dir;
  const std::string db_path = dir.file("state.db");
  const std::string client_key = "sk-fault-writer";
  const std::map<std::string, std::string> env{
      {"GATEWAY_STATE_PATH", db_path}, {"GATEWAY_ADMIN_KEY", kAdminKey}, {"SHIM_API_KEYS", client_key}};
  Acknowledged acked;
  std::mt19937 rng(20261215);
  constexpr int kRounds = 4;
  constexpr int kWriters = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    CvgProcess cvg({"serve", "--mock", "--port", "0"}, env);
    const unsigned short port = cvg.wait_port();
    ASSERT_NE(port, 0) << cvg.output();
    expect_served(port, client_key, acked);  // what the killed rounds acknowledged

    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
      writers.emplace_back(write_until_stopped, port, client_key, w, std::ref(acked), std::cref(stop));
    // Kill at a different point of the stream of writes each round.
    const std::size_t at_start = acked.size();
    const std::size_t target = at_start + 5 + rng() % 25;
    for (int i = 0; i < 500 && acked.size() < target; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::size_t before_kill = acked.size();
    cvg.kill_now();
    stop = true;
    for (auto& t : writers) t.join();
    EXPECT_GT(before_kill, at_start) << cvg.output();  // the writes were under way
    expect_durable(db_path, acked);
  }
  // A last start: the gateway opens the database and serves everything.
  CvgProcess cvg({"serve", "--mock", "--port", "0"}, env);
  const unsigned short port = cvg.wait_port();
  ASSERT_NE(port, 0) << cvg.output();
  expect_served(port, client_key, acked);
  ASSERT_EQ(create_key(port, "after the kills").status, 200);
}

// A small tmpfs of its own holds the state database; unmounted whatever happens.
class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    mount_point_ = dir_.file("mnt");
    ::mkdir(mount_point_.c_str(), 0700);
    if (::mount("tmpfs", mount_point_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0700") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    mounted_ = true;
  }
  void TearDown() override {
    cvg_.reset();  // nothing may keep the file system busy
    if (mounted_ && ::umount2(mount_point_.c_str(), 0) != 0) ::umount2(mount_point_.c_str(), MNT_DETACH);
  }

  void start() {
    cvg_.reset();
    cvg_ = std::make_unique<CvgProcess>(
        std::vector<std::string>{"serve", "--mock", "--port", "0"},
        std::map<std::string, std::string>{{"GATEWAY_STATE_PATH", db_path()}, {"GATEWAY_ADMIN_KEY", kAdminKey}});
    port_ = cvg_->wait_port();
    ASSERT_NE(port_, 0) << cvg_->output();
  }

  std::string db_path() const { return mount_point_ + "/state.db"; }
  std::string filler_path() const { return mount_point_ + "/filler"; }

  // Writes the filler until the file system has no room left.
  void fill() {
    const int fd = ::open(filler_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string chunk(64 * 1024, 'f');
    int err = 0;
    for (;;) {
      if (::write(fd, chunk.data(), chunk.size()) < 0) {
        err = errno;
        break;
      }
    }
    ::close(fd);
    ASSERT_EQ(err, ENOSPC) << std::strerror(err);
  }

  TempDir dir_;
  std::string mount_point_;
  bool mounted_ = false;
  unsigned short port_ = 0;
  std::unique_ptr<CvgProcess> cvg_;
};

TEST_F(FullDisk, WritesAreRefusedReadsGoOnAndNothingAcknowledgedIsLost) {
  ASSERT_NO_FATAL_FAILURE(start());
  Acknowledged acked;
  // A stored client key: from now on every /v1 request is checked against the database.
  auto made = create_key(port_, "reader");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string client_key(bj::parse(made.body).at("key").as_string());
  acked.key_ids.insert(bj::parse(made.body).at("id").to_number<std::int64_t>());
  const std::string small(8 * 1024, 's');
  auto stored = upload_file(port_, client_key, "small.txt", small);
  ASSERT_EQ(stored.status, 200) << stored.body;
  acked.files[std::string(bj::parse(stored.body).at("id").as_string())] = small;

  ASSERT_NO_FATAL_FAILURE(fill());
  // The key check records the second a stored key was last used; SQLite skips
  // rewriting an unchanged row, so only a new second needs room on the disk.
  const double now = unix_now();
  std::this_thread::sleep_for(std::chrono::duration<double>(std::floor(now) + 1.05 - now));
  const Expected full{507, "server_error", "storage_full", "The state database's disk is full"};
  const std::string big(256 * 1024, 'b');
  expect_error(upload_file(port_, client_key, "big.txt", big), full);
  expect_error(create_key(port_, "no room"), full);
  const std::string ask = R"({"model": "agent_default", "input": "remember me"})";
  expect_error(http(port_, "POST", "/v1/responses", ask,
                    {{"content-type", "application/json"}, {"authorization", "Bearer " + client_key}}, kBound),
               full);
  // Reads still work, the stored key still admits its client, the process lives.
  expect_served(port_, client_key, acked);
  auto content = client_get(port_, client_key, "/v1/files/" + acked.files.begin()->first + "/content");
  EXPECT_EQ(content.status, 200);
  EXPECT_TRUE(content.body == small) << content.body.substr(0, 200);
  EXPECT_EQ(client_get(port_, client_key, "/v1/models").status, 200);
  // A chat turn stores nothing of its own and is answered as usual.
  const std::string chat_body = R"({"model": "agent_default", "messages": [{"role": "user", "content": "hi"}]})";
  auto answered = http(port_, "POST", "/v1/chat/completions", chat_body,
                       {{"content-type", "application/json"}, {"authorization", "Bearer " + client_key}}, kBound);
  EXPECT_EQ(answered.status, 200) << answered.body;
  EXPECT_FALSE(cvg_->exit_status().has_value()) << cvg_->output();

  // Room again: writes go through.
  ASSERT_EQ(::unlink(filler_path().c_str()), 0);
  auto later = upload_file(port_, client_key, "big.txt", big);
  ASSERT_EQ(later.status, 200) << later.body;
  acked.files[std::string(bj::parse(later.body).at("id").as_string())] = big;
  auto key = create_key(port_, "room again");
  ASSERT_EQ(key.status, 200) << key.body;
  acked.key_ids.insert(bj::parse(key.body).at("id").to_number<std::int64_t>());

  // After a restart everything acknowledged is there.
  ASSERT_EQ(cvg_->terminate(), 0) << cvg_->output();
  expect_durable(db_path(), acked);
  ASSERT_NO_FATAL_FAILURE(start());
  expect_served(port_, client_key, acked);
}

}  // namespace
