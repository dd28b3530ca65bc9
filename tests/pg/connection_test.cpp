// The event-loop PostgreSQL connection against a real throwaway cluster.
#include "pg/connection.hpp"

#include "support/pg_cluster.hpp"
#include "support/run_loop.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>

namespace cvg::pg {
namespace {

namespace asio = boost::asio;
using cvg::testing::run_loop;

class PgConnection : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cluster_ = new cvg::testing::PgCluster(); }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(cluster_->error().empty()) << cluster_->error(); }
  static const std::string& url() { return cluster_->url(); }

  static cvg::testing::PgCluster* cluster_;
};

cvg::testing::PgCluster* PgConnection::cluster_ = nullptr;

TEST_F(PgConnection, ParametersTravelApartFromTheStatement) {
  auto got = run_loop([]() -> awaitable<Result> {
    auto c = co_await Connection::open(url());
    co_await c->exec("CREATE TABLE notes (id bigint PRIMARY KEY, body text)");
    // A value that would end the statement were it spliced into the text.
    // (Parameters are built before the co_await: g++ 12 mishandles string
    // literal lists inside one.)
    std::vector<Text> params{"1", "x'); DROP TABLE notes; --", "2", std::nullopt};
    const Result ins = co_await c->exec("INSERT INTO notes VALUES ($1, $2), ($3, $4)", std::move(params));
    EXPECT_EQ(ins.affected, 2);
    co_return co_await c->exec("SELECT id, body FROM notes ORDER BY id");
  }());
  EXPECT_EQ(got.columns, (std::vector<std::string>{"id", "body"}));
  ASSERT_EQ(got.rows.size(), 2u);
  EXPECT_EQ(got.rows[0][0], Text("1"));
  EXPECT_EQ(got.rows[0][1], Text("x'); DROP TABLE notes; --"));
  EXPECT_EQ(got.rows[1][1], std::nullopt);
}

TEST_F(PgConnection, AServerErrorCarriesItsSqlstateAndTheConnectionGoesOn) {
  auto state = run_loop([]() -> awaitable<std::string> {
    auto c = co_await Connection::open(url());
    co_await c->exec("CREATE TEMP TABLE once (k text PRIMARY KEY)");
    const std::vector<Text> a{"a"};
    co_await c->exec("INSERT INTO once VALUES ($1)", a);
    std::string code;
    try {
      co_await c->exec("INSERT INTO once VALUES ($1)", a);
    } catch (const Error& e) {
      code = e.sqlstate;
    }
    const Result after = co_await c->exec("SELECT count(*) FROM once");
    EXPECT_EQ(after.rows.at(0).at(0), Text("1"));
    co_return code;
  }());
  EXPECT_EQ(state, "23505");
}

TEST_F(PgConnection, ASlowStatementLeavesTheLoopFree) {
  // While the server sleeps, a timer on the same loop fires again and again.
  auto ticks = run_loop([]() -> awaitable<int> {
    using namespace asio::experimental::awaitable_operators;
    auto c = co_await Connection::open(url());
    int n = 0;
    auto ticking = [&n]() -> awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor);
      for (;;) {
        t.expires_after(std::chrono::milliseconds(10));
        co_await t.async_wait(asio::use_awaitable);
        ++n;
      }
    };
    co_await (c->exec("SELECT pg_sleep(0.3)") || ticking());
    co_return n;
  }());
  EXPECT_GE(ticks, 5);
}

TEST_F(PgConnection, NotificationsArriveOnTheListeningConnection) {
  auto got = run_loop([]() -> awaitable<Notification> {
    auto listener = co_await Connection::open(url());
    auto sender = co_await Connection::open(url());
    co_await listener->exec("LISTEN settings_changed");
    std::vector<Text> note{"settings_changed", "poll_interval"};
    co_await sender->exec("SELECT pg_notify($1, $2)", std::move(note));
    co_return co_await listener->next_notification();
  }());
  EXPECT_EQ(got.channel, "settings_changed");
  EXPECT_EQ(got.payload, "poll_interval");
}

TEST_F(PgConnection, AFailedConnectionSaysWhyWithoutThePassword) {
  std::string what;
  try {
    run_loop(Connection::open("postgresql://cvg:hunter2-secret@/postgres?host=/nonexistent-dir&port=5432"));
  } catch (const Error& e) {
    what = e.what();
  }
  EXPECT_NE(what.find("PostgreSQL connection failed"), std::string::npos) << what;
  EXPECT_EQ(what.find("hunter2-secret"), std::string::npos) << what;
}

}  // namespace
}  // namespace cvg::pg
