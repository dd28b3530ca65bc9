#include "gateway_pair.hpp"

#include "support/eventually.hpp"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <chrono>
#include <thread>

namespace e2e {

namespace {

constexpr const char* kDatabase = "cvg_state";

}  // namespace

std::string engine_label(const ::testing::TestParamInfo<StateEngine>& info) {
  return info.param == StateEngine::sqlite_file ? "SqliteFile" : "Postgresql";
}

void PrintTo(StateEngine engine, std::ostream* os) {
  *os << (engine == StateEngine::sqlite_file ? "a SQLite file" : "PostgreSQL");
}

SharedState::SharedState(StateEngine engine) : engine_(engine) {
  if (engine_ == StateEngine::sqlite_file) return;
  cluster_ = std::make_unique<cvg::testing::PgCluster>();
  if (!cluster_->error().empty()) {
    unavailable_ = cluster_->error();
    return;
  }
  // A database of its own, so that nothing of the cluster's own gets in the way.
  query_postgresql(cluster_->url(), std::string("CREATE DATABASE ") + kDatabase, {});
  url_ = cvg::testing::pg_url(cluster_->dir(), kDatabase);
  if (query_postgresql(url_, "SELECT current_database()", {}) != kDatabase)
    unavailable_ = "the database " + std::string(kDatabase) + " was not created";
}

void SharedState::point(std::map<std::string, std::string>& env) const {
  if (engine_ == StateEngine::sqlite_file) {
    env["GATEWAY_STATE_PATH"] = dir_.file("state.db");
  } else {
    env["GATEWAY_DATABASE_URL"] = url_;
  }
}

std::string SharedState::query_one(const std::string& sql, const std::string& bind) const {
  return engine_ == StateEngine::sqlite_file ? query_sqlite(sql, bind) : query_postgresql(url_, sql, bind);
}

std::string SharedState::query_sqlite(const std::string& sql, const std::string& bind) const {
  sqlite3* db = nullptr;
  std::string value;
  if (sqlite3_open_v2(dir_.file("state.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      if (!bind.empty()) sqlite3_bind_text(st, 1, bind.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
        value = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return value;
}

std::string SharedState::query_postgresql(const std::string& url, const std::string& sql,
                                          const std::string& bind) const {
  // A connection of its own per query, bounded in time.
  PGconn* conn = PQconnectdb((url + "&connect_timeout=10&options=-c%20statement_timeout%3D10000").c_str());
  std::string value;
  if (PQstatus(conn) == CONNECTION_OK) {
    const char* params[] = {bind.c_str()};
    PGresult* res = PQexecParams(conn, sql.c_str(), bind.empty() ? 0 : 1, nullptr, params, nullptr, nullptr, 0);
    if (PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) > 0 && !PQgetisnull(res, 0, 0))
      value = PQgetvalue(res, 0, 0);
    PQclear(res);
  }
  PQfinish(conn);
  return value;
}

FakePlatformOptions platform_holding_first_send() {
  FakePlatformOptions options;
  options.extra_args = {"--hang-send", "1"};
  return options;
}

void with_short_leases(std::map<std::string, std::string>& env) {
  env["GATEWAY_POLL_INTERVAL"] = "0.2";
  env["GATEWAY_OP_LEASE_TTL"] = "3";
}

void GatewayPair::SetUp() {
  state_ = std::make_unique<SharedState>(GetParam());
  if (!state_->unavailable().empty()) GTEST_SKIP() << state_->unavailable();
  platform_ = std::make_unique<FakePlatform>(platform_options());
  env_ = mcp_env_with_bundle(*platform_, dir_);
  env_["GATEWAY_POLL_INTERVAL"] = "0.1";
  state_->point(env_);
  adjust_env(env_);
  gw1_ = std::make_unique<CvgProcess>(std::vector<std::string>{"serve", "--port", "0"}, env_);
  port1_ = gw1_->wait_port();
  ASSERT_NE(port1_, 0) << gw1_->output();
  gw2_ = std::make_unique<CvgProcess>(std::vector<std::string>{"serve", "--port", "0"}, env_);
  port2_ = gw2_->wait_port();
  ASSERT_NE(port2_, 0) << gw2_->output();
  if (GetParam() == StateEngine::postgresql) {
    ASSERT_EQ(query_one("SELECT count(*) FROM information_schema.tables WHERE table_name = 'responses'"), "1")
        << "the gateways keep their state elsewhere than in " << env_["GATEWAY_DATABASE_URL"] << "\n" << outputs();
  }
}

std::string GatewayPair::outputs() const {
  return (gw1_ ? gw1_->output() : std::string()) + (gw2_ ? gw2_->output() : std::string());
}

bool GatewayPair::kill_owner_mid_send(const std::string& follow_up) {
  std::thread hung([&] {
    try {
      post_json(port1_, "/v1/responses", follow_up);
    } catch (...) {
      // The connection dies with the process.
    }
  });
  const bool sending = cvg::testing::eventually([&] { return platform_->tool_calls("send_message") > 0; }, 10.0,
                                                std::chrono::milliseconds(50));
  gw1_->kill_now();
  hung.join();
  return sending;
}

void MockOnEngine::SetUp() {
  state_ = std::make_unique<SharedState>(GetParam());
  if (!state_->unavailable().empty()) GTEST_SKIP() << state_->unavailable();
  std::map<std::string, std::string> env;
  state_->point(env);
  gateway_ = std::make_unique<CvgProcess>(std::vector<std::string>{"serve", "--mock", "--port", "0"}, env);
  port_ = gateway_->wait_port();
  ASSERT_NE(port_, 0) << gateway_->output();
}

}  // namespace e2e
