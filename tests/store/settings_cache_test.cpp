// Settings and the API key count are served from a cache that is read again
// only when the file may have changed. A change must still apply from the next
// read: made through the same store (by any statement), or committed by another
// connection on the same file, as a second gateway or the command line does.
#include "store/keys.hpp"
#include "store/runtime.hpp"
#include "store/state_fixture.hpp"
#include "store/usage.hpp"
#include "store/wal_index.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace cvg::store {
namespace {

class SharedFile : public test::StateFile {
 protected:
  SharedFile() : other(open()) {}
  std::unique_ptr<Store> other;
};

TEST_F(SharedFile, SettingWrittenByEitherStoreIsReadAtOnceByBoth) {
  EXPECT_EQ(st->get_setting("default_agent"), std::nullopt);
  EXPECT_EQ(other->get_setting("default_agent"), std::nullopt);

  other->set_setting("default_agent", "ag_other");
  EXPECT_EQ(test::seen_from_other_store([&] { return st->get_setting("default_agent"); }, "ag_other"), "ag_other");
  st->set_setting("default_agent", "ag_mine");
  EXPECT_EQ(st->get_setting("default_agent"), "ag_mine");
  EXPECT_EQ(test::seen_from_other_store([&] { return other->get_setting("default_agent"); }, "ag_mine"), "ag_mine");

  other->set_settings({{"tool_relay", "0"}, {"poll_interval", "0.25"}});
  const std::vector<std::pair<std::string, std::string>> both{{"tool_relay", "0"}, {"poll_interval", "0.25"}};
  EXPECT_EQ(test::seen_from_other_store([&] { return st->get_settings({"tool_relay", "poll_interval", "missing"}); },
                                        both),
            both);
}

TEST_F(SharedFile, ResolversFollowAnotherStoresChangesOnTheNextRequest) {
  Settings rec;
  rec.default_agent = "env-agent";
  rec.tool_relay = true;
  rec.poll_interval = 1.0;
  auto before = runtime::turn_settings(*st, rec);
  EXPECT_EQ(before.default_agent, "env-agent");
  EXPECT_TRUE(before.tool_relay);

  other->set_setting("model_map", R"({"gpt-x": "ag_x"})");
  other->set_setting("tool_relay", "0");
  other->set_setting("poll_interval", "0.5");
  // (The changes are seen in the order they were made: the last one, then all.)
  test::seen_from_other_store([&] { return runtime::turn_settings(*st, rec).poll_interval; }, 0.5);
  auto after = runtime::turn_settings(*st, rec);
  EXPECT_EQ(after.model_map, (OrderedMap<std::string>{{"gpt-x", "ag_x"}}));
  EXPECT_FALSE(after.tool_relay);
  EXPECT_EQ(after.poll_interval, 0.5);

  // Clearing goes back to the record's values.
  other->set_setting("model_map", "");
  EXPECT_TRUE(test::seen_from_other_store([&] { return runtime::model_map(*st, rec).empty(); }, true));
}

TEST_F(SharedFile, RowsChangedByAnyStatementOfTheSameStoreAreSeen) {
  EXPECT_EQ(st->get_setting("bind_host"), std::nullopt);
  exec("INSERT INTO settings (k, v) VALUES ('bind_host', '0.0.0.0')");
  EXPECT_EQ(st->get_setting("bind_host"), "0.0.0.0");
  exec("UPDATE settings SET v = '127.0.0.2' WHERE k = 'bind_host'");
  EXPECT_EQ(st->get_setting("bind_host"), "127.0.0.2");
  exec("DELETE FROM settings WHERE k = 'bind_host'");
  EXPECT_EQ(st->get_setting("bind_host"), std::nullopt);

  // A write that is rolled back leaves the value as it was.
  st->set_setting("bind_host", "kept");
  EXPECT_EQ(st->get_setting("bind_host"), "kept");
  EXPECT_THROW(st->transaction([](Db& db) {
    db.exec("UPDATE settings SET v = 'undone' WHERE k = 'bind_host'");
    throw StoreError("fails after the write");
  }),
               StoreError);
  EXPECT_EQ(st->get_setting("bind_host"), "kept");
}

TEST_F(SharedFile, ApiKeyCountFollowsBothStores) {
  EXPECT_EQ(count_api_keys(*st), 0);
  auto k = add_api_key(*other, "ci");
  EXPECT_EQ(test::seen_from_other_store([&] { return count_api_keys(*st); }, 1), 1);
  add_api_key(*st, "laptop");
  EXPECT_EQ(count_api_keys(*st), 2);
  EXPECT_EQ(test::seen_from_other_store([&] { return count_api_keys(*other); }, 2), 2);
  EXPECT_TRUE(delete_api_key(*st, k.id));
  EXPECT_EQ(test::seen_from_other_store([&] { return count_api_keys(*other); }, 1), 1);
  EXPECT_EQ(count_api_keys(*st), 1);
}

// What makes a cached value be read again, and what does not.
TEST_F(SharedFile, CacheIsReadAgainOnlyWhenTheFileMayHaveChanged) {
  CVG_SQLITE_ONLY("SQLite's data_version decides when a cache is read again");
  Store::Cache<int> cache;
  int reads = 0;
  auto use = [&] {
    return st->cached(cache, [&](Db&) { return ++reads; });
  };
  EXPECT_EQ(use(), 1);
  EXPECT_EQ(use(), 1) << "nothing changed";

  UsageRow row;
  row.path = "/v1/chat/completions";
  record_usage(*st, row);
  EXPECT_EQ(use(), 1) << "this store's writes to other tables keep the cache";

  st->set_setting("default_agent", "a");
  EXPECT_EQ(use(), 2) << "this store wrote a setting";
  EXPECT_EQ(use(), 2);

  record_usage(*other, row);
  EXPECT_EQ(use(), 3) << "another connection committed";
  EXPECT_EQ(use(), 3);
}

// The cheap look at the file behind every cached read: the WAL index header
// stays put while nobody commits and moves with a commit from any connection.
TEST_F(SharedFile, TheWalIndexHeaderMovesWithEveryCommit) {
  CVG_SQLITE_ONLY("the WAL index of a SQLite file");
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(state.location().c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> guard(raw, sqlite3_close);
  ASSERT_EQ(sqlite3_exec(raw, "SELECT COUNT(*) FROM settings", nullptr, nullptr, nullptr), SQLITE_OK);  // maps the index

  const auto first = wal_header(raw);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(wal_header(raw), first) << "nothing committed";
  EXPECT_EQ(st->get_setting("default_agent"), std::nullopt);
  EXPECT_EQ(wal_header(raw), first) << "reads commit nothing";

  st->set_setting("default_agent", "a");
  const auto second = wal_header(raw);
  EXPECT_NE(second, first);
  UsageRow row;
  record_usage(*other, row);
  EXPECT_NE(wal_header(raw), second);

  sqlite3* memory = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &memory), SQLITE_OK);
  EXPECT_EQ(wal_header(memory), std::nullopt);
  sqlite3_close(memory);
}

// Cached reads on one thread while this store commits batches on another (as
// the request log does) and another connection changes a setting step by step:
// a reader never goes back to an older value, and sees the last one.
TEST_F(SharedFile, CachedReadsKeepUpWithCommitsOnOtherThreads) {
  constexpr int kSteps = 200;
  std::atomic<bool> done{false};
  std::thread batches([&] {
    UsageRow row;
    row.path = "/v1/chat/completions";
    while (!done) record_usage_rows(*st, std::vector<UsageRow>(8, row));
  });
  std::thread changes([&] {
    for (int i = 1; i <= kSteps; ++i) other->set_setting("poll_interval", std::to_string(i));
  });
  int seen = 0;
  for (int reads = 0; seen < kSteps && reads < 2'000'000; ++reads) {
    const int now = std::stoi(st->get_setting("poll_interval").value_or("0"));
    ASSERT_GE(now, seen) << "a newer value was already seen";
    seen = now;
    ASSERT_EQ(count_api_keys(*st), 0);
  }
  changes.join();
  done = true;
  batches.join();
  const auto last = std::to_string(kSteps);
  EXPECT_EQ(test::seen_from_other_store([&] { return st->get_setting("poll_interval"); }, last), last);
}

TEST(StoreCache, AStoreOfItsOwnSeesItsOwnWrites) {
  test::FreshStore st;
  EXPECT_EQ(count_api_keys(st), 0);
  add_api_key(st);
  EXPECT_EQ(count_api_keys(st), 1);
  st.set_setting("tool_relay", "1");
  EXPECT_EQ(st.get_setting("tool_relay"), "1");
  st.set_setting("tool_relay", "");
  EXPECT_EQ(st.get_setting("tool_relay"), "");
}

}  // namespace
}  // namespace cvg::store
