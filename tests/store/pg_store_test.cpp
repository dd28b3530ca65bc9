// The store on PostgreSQL: what the server's own behaviour makes of it
// (parameters, failures, conflicts between gateways, the loop). Skipped on
// SQLite, where the same behaviour has tests of its own.
#include "store/keys.hpp"
#include "store/offload.hpp"
#include "store/store.hpp"
#include "store/test_engine.hpp"
#include "support/pg_cluster.hpp"
#include "support/run_loop.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace cvg::store {
namespace {

namespace asio = boost::asio;

#define CVG_POSTGRESQL_ONLY() \
  if (!::cvg::test::on_postgresql()) GTEST_SKIP() << "PostgreSQL only"

TEST(PgStore, AValueThatLooksLikeSqlIsStoredAsData) {
  CVG_POSTGRESQL_ONLY();
  auto st = test::open_store();
  const std::string hostile = "x'); DROP TABLE settings; --";
  st->set_setting("note", hostile);
  EXPECT_EQ(st->get_setting("note"), hostile);
  const auto tables = st->read([](Db& db) {
    auto q = db.prepare("SELECT count(*) FROM information_schema.tables WHERE table_name = 'settings'");
    return q.step() ? q.integer(0) : 0;
  });
  EXPECT_EQ(tables, 1);
}

TEST(PgStore, AConstraintFailureIsOneAndTheStoreGoesOn) {
  CVG_POSTGRESQL_ONLY();
  auto st = test::open_store();
  auto insert = [&] {
    st->transaction([](Db& db) {
      db.prepare("INSERT INTO install_secrets (name, value) VALUES (?, ?)").bind(1, "once").bind_blob(2, "x").run();
    });
  };
  insert();
  try {
    insert();
    FAIL() << "a second row with the same key was taken";
  } catch (const StoreError& e) {
    EXPECT_EQ(e.sqlstate(), "23505");
    EXPECT_EQ(e.code(), SQLITE_CONSTRAINT);
  }
  // The failed transaction was rolled back and its connection serves again.
  st->set_setting("after", "1");
  EXPECT_EQ(st->get_setting("after"), "1");
}

TEST(PgStore, ConcurrentReadThenWriteTransactionsOfTwoGatewaysLoseNothing) {
  CVG_POSTGRESQL_ONLY();
  // Two stores on one database stand for two gateways; each transaction reads
  // a counter and writes it back one higher. Without serialisable
  // transactions run again on a conflict, increments would be lost.
  test::State state;
  Store a(state.location(), 4), b(state.location(), 4);
  constexpr int kPerThread = 40;
  auto bump = [](Store& st) {
    for (int i = 0; i < kPerThread; ++i) {
      st.transaction([](Db& db) {
        auto q = db.prepare("SELECT v FROM settings WHERE k = 'counter'");
        const std::int64_t n = q.step() ? std::stoll(q.text(0)) : 0;
        db.prepare("INSERT INTO settings (k, v) VALUES ('counter', ?) ON CONFLICT (k) DO UPDATE SET v = excluded.v")
            .bind(1, std::to_string(n + 1))
            .run();
      });
    }
  };
  std::vector<std::thread> threads;
  for (Store* st : {&a, &b, &a, &b}) threads.emplace_back([st, &bump] { bump(*st); });
  for (auto& t : threads) t.join();
  const auto counter = a.read([](Db& db) {
    auto q = db.prepare("SELECT v FROM settings WHERE k = 'counter'");
    return q.step() ? q.text(0) : std::string();
  });
  EXPECT_EQ(counter, std::to_string(4 * kPerThread));
}

TEST(PgStore, AnOffloadedSlowOperationLeavesTheLoopFreeAndResumesOnIt) {
  CVG_POSTGRESQL_ONLY();
  auto st = test::open_store();
  struct Seen {
    int ticks = 0;
    bool resumed_on_loop = false;
  };
  const Seen seen = testing::run_loop([](Store& st) -> asio::awaitable<Seen> {
    using namespace asio::experimental::awaitable_operators;
    Seen s;
    const auto loop_thread = std::this_thread::get_id();
    auto ticking = [&s]() -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor);
      for (;;) {
        t.expires_after(std::chrono::milliseconds(10));
        co_await t.async_wait(asio::use_awaitable);
        ++s.ticks;
      }
    };
    auto slow = [&st, &s, loop_thread]() -> asio::awaitable<void> {
      co_await offload(st, [&st] { st.read([](Db& db) { db.prepare("SELECT pg_sleep(0.3)").step(); }); });
      s.resumed_on_loop = std::this_thread::get_id() == loop_thread;
    };
    co_await (slow() || ticking());
    co_return s;
  }(*st));
  EXPECT_GE(seen.ticks, 5);
  EXPECT_TRUE(seen.resumed_on_loop);
}

TEST(PgStore, AFailedConnectionSaysWhyWithoutThePassword) {
  CVG_POSTGRESQL_ONLY();
  std::string what;
  try {
    Store st("postgresql://cvg:hunter2-secret@/postgres?host=/nonexistent-dir&port=5432");
  } catch (const StoreError& e) {
    what = e.what();
  }
  EXPECT_NE(what.find("cannot open the state database postgresql://cvg:***@"), std::string::npos) << what;
  EXPECT_NE(what.find("nonexistent-dir"), std::string::npos) << what;
  EXPECT_EQ(what.find("hunter2-secret"), std::string::npos) << what;
}

TEST(PgStore, ACommittedChangeIsReportedDoneEvenWhenTheCachesCannotBeReadAgain) {
  CVG_POSTGRESQL_ONLY();
  auto st = test::open_store();
  ASSERT_EQ(count_api_keys(*st), 0);  // the key count is cached from now on
  // With the keys table gone, re-reading the caches after a settings change
  // fails; the change itself has committed and must be reported done.
  st->transaction([](Db& db) { db.exec("ALTER TABLE api_keys RENAME TO api_keys_away"); });
  EXPECT_NO_THROW(st->set_setting("after", "1"));
  const auto stored = st->read([](Db& db) {
    auto q = db.prepare("SELECT v FROM settings WHERE k = 'after'");
    return q.step() ? q.text(0) : std::string();
  });
  EXPECT_EQ(stored, "1");
}

TEST(PgStore, AServerRestartCostsNoOperationAndChangesAreHeardAgain) {
  CVG_POSTGRESQL_ONLY();
  // A cluster of this test's own: restarting the shared one would cut the
  // connections of the tests running beside it.
  testing::PgCluster cluster;
  ASSERT_TRUE(cluster.error().empty()) << cluster.error();
  Store a(cluster.url(), 2), b(cluster.url(), 2);
  a.set_setting("before", "1");
  ASSERT_EQ(a.get_setting("before"), "1");
  ASSERT_TRUE(cluster.restart());
  // The idle connections the server ended are opened afresh before use.
  a.set_setting("after", "2");
  EXPECT_EQ(a.get_setting("after"), "2");
  // The other store listens again and hears the change (reading afresh
  // whatever it missed while it was not listening).
  EXPECT_EQ(test::seen_from_other_store([&] { return b.get_setting("after"); }, std::optional<std::string>("2")),
            "2");
}

}  // namespace
}  // namespace cvg::store
