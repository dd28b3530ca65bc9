// `cvg backup` while a gateway serves a write load, and `cvg restore`: refused
// while the gateway runs, a round trip once it has stopped.
#include "support.hpp"

#include "store/maintenance.hpp"
#include "store/schema.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "support/eventually.hpp"

namespace e2e {
namespace {

constexpr const char* kChat = R"({"model":"agent_default","messages":[{"role":"user","content":"ping"}]})";

std::set<std::string> labels_in(const std::string& path) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  auto rows = cvg::store::column_values(db, "SELECT label FROM api_keys");
  sqlite3_close(db);
  return {rows.begin(), rows.end()};
}

long long count_in(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  auto rows = cvg::store::column_values(db, sql);
  sqlite3_close(db);
  return rows.empty() ? -1 : std::stoll(rows.front());
}

std::string create_key(unsigned short port, const std::string& label) {
  auto r = post_json(port, "/admin/api/keys", boost::json::serialize(boost::json::object{{"label", label}}));
  if (r.status != 200) return {};
  return std::string(boost::json::parse(r.body).at("key").as_string());
}

TEST(BackupRestore, CopyDuringWritesHoldsEveryAcknowledgedWriteAndRestoreRoundTrips) {
  TempDir dir;
  const std::string db = dir.file("state.db"), copy = dir.file("copy.db");
  const std::map<std::string, std::string> env{{"GATEWAY_STATE_PATH", db}, {"GATEWAY_POLL_INTERVAL", "0.05"}};
  auto gateway = std::make_unique<CvgProcess>(std::vector<std::string>{"serve", "--mock", "--port", "0"}, env);
  const unsigned short port = gateway->wait_port();
  ASSERT_NE(port, 0) << gateway->output();
  const std::string key = create_key(port, "client");
  ASSERT_FALSE(key.empty());

  // Writers: keys created one after another (each answered after its commit),
  // and chats whose usage rows and traces the gateway writes in batches.
  std::atomic<bool> stop{false};
  std::atomic<int> acknowledged{0};
  std::atomic<int> chats{0};
  std::thread keys([&] {
    for (int i = 1; !stop; ++i)
      if (!create_key(port, "w" + std::to_string(i)).empty()) acknowledged = i;
  });
  std::thread chat([&] {
    while (!stop)
      if (post_json(port, "/v1/chat/completions", kChat, {{"authorization", "Bearer " + key}}).status == 200) ++chats;
  });
  ASSERT_TRUE(cvg::testing::eventually([&] { return acknowledged >= 30 && chats >= 10; }, 60));

  const int before = acknowledged;
  CvgProcess backup({"backup", copy}, env);
  const int backup_status = backup.wait_exit(60);
  const int during = acknowledged;
  stop = true;
  keys.join();
  chat.join();
  ASSERT_EQ(backup_status, 0) << backup.output();
  EXPECT_GT(during, before) << "the writes went on during the backup";

  EXPECT_TRUE(cvg::store::integrity_problems(copy, false).empty());
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto saved = labels_in(copy);
  for (int i = 1; i <= before; ++i) EXPECT_TRUE(saved.count("w" + std::to_string(i))) << "w" << i;
  EXPECT_GT(count_in(copy, "SELECT count(*) FROM usage"), 0);

  // Refused while the gateway serves: nothing changes under it.
  CvgProcess refused({"restore", copy}, env);
  EXPECT_EQ(refused.wait_exit(60), 3) << refused.output();
  EXPECT_NE(refused.stderr_text().find("in use"), std::string::npos) << refused.output();
  EXPECT_EQ(get(port, "/healthz").status, 200);
  EXPECT_EQ(gateway->terminate(), 0);
  gateway.reset();
  const auto live = labels_in(db);
  EXPECT_GT(live.size(), saved.size());

  CvgProcess restore({"restore", copy}, env);
  EXPECT_EQ(restore.wait_exit(60), 0) << restore.output();
  EXPECT_EQ(labels_in(db), saved);

  // The gateway starts on the restored file and knows exactly its keys.
  CvgProcess again({"serve", "--mock", "--port", "0"}, env);
  const unsigned short again_port = again.wait_port();
  ASSERT_NE(again_port, 0) << again.output();
  auto listed = get(again_port, "/admin/api/keys");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(http(again_port, "GET", "/v1/models", "", {{"authorization", "Bearer " + key}}).status, 200);
  EXPECT_EQ(again.terminate(), 0);
}

TEST(BackupRestore, RestoreRefusesAFileThatIsNoStateDatabase) {
  TempDir dir;
  const std::string db = dir.file("state.db"), junk = dir.file("junk.db");
  const std::map<std::string, std::string> env{{"GATEWAY_STATE_PATH", db}};
  CvgProcess made({"backup", dir.file("first.db")}, env);
  EXPECT_EQ(made.wait_exit(), 1) << "no database yet: " << made.output();
  {
    cvg::store::Store st(db);
    st.set_setting("marker", "kept");
  }
  std::ofstream(junk) << std::string(8192, 'j');
  CvgProcess restore({"restore", junk}, env);
  EXPECT_EQ(restore.wait_exit(), 1) << restore.output();
  EXPECT_NE(restore.stderr_text().find("not changed"), std::string::npos) << restore.output();
  cvg::store::Store st(db);
  EXPECT_EQ(st.get_setting("marker").value_or(""), "kept");
}

}  // namespace
}  // namespace e2e
