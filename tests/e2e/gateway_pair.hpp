// Two `cvg serve` processes sharing one state and one stand-in platform, for
// tests that run once per state engine: one SQLite file, or one database of
// a throwaway PostgreSQL cluster.
#pragma once

#include "mcp_platform.hpp"
#include "support.hpp"
#include "support/pg_cluster.hpp"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <memory>
#include <string>

namespace e2e {

enum class StateEngine { sqlite_file, postgresql };
inline constexpr StateEngine kStateEngines[] = {StateEngine::sqlite_file, StateEngine::postgresql};
// "SqliteFile" or "Postgresql", for the names of parameterised tests.
std::string engine_label(const ::testing::TestParamInfo<StateEngine>& info);
void PrintTo(StateEngine engine, std::ostream* os);

// The state several gateways share.
class SharedState {
 public:
  explicit SharedState(StateEngine engine);
  SharedState(const SharedState&) = delete;
  SharedState& operator=(const SharedState&) = delete;

  // Empty when the state is ready; otherwise why not (no PostgreSQL server
  // installed, say).
  const std::string& unavailable() const { return unavailable_; }
  // Points a gateway's environment at this state.
  void point(std::map<std::string, std::string>& env) const;
  // One value of the first row a query gives ("" when none), with `bind` as
  // its parameter $1 when given.
  std::string query_one(const std::string& sql, const std::string& bind = {}) const;

 private:
  std::string query_sqlite(const std::string& sql, const std::string& bind) const;
  std::string query_postgresql(const std::string& url, const std::string& sql, const std::string& bind) const;

  StateEngine engine_;
  TempDir dir_;
  std::unique_ptr<cvg::testing::PgCluster> cluster_;
  std::string url_;  // the gateways' database, PostgreSQL only
  std::string unavailable_;
};

// A platform that holds the first send_message without answering, and
// leases that go stale after 3 s: for a gateway killed mid-send.
FakePlatformOptions platform_holding_first_send();
void with_short_leases(std::map<std::string, std::string>& env);

// One `cvg serve --mock` on a fresh state of the engine under test, on a
// port the system picks: for one-gateway tests that run once per engine.
class MockOnEngine : public ::testing::TestWithParam<StateEngine> {
 protected:
  // Skips the test when the engine is not available.
  void SetUp() override;

  std::unique_ptr<SharedState> state_;
  std::unique_ptr<CvgProcess> gateway_;
  unsigned short port_ = 0;
};

class GatewayPair : public ::testing::TestWithParam<StateEngine> {
 protected:
  // Skips the test when the engine is not available.
  void SetUp() override;

  // What a fixture built on this one changes before the gateways start.
  virtual FakePlatformOptions platform_options() const { return {}; }
  virtual void adjust_env(std::map<std::string, std::string>&) const {}

  std::string query_one(const std::string& sql, const std::string& bind = {}) { return state_->query_one(sql, bind); }
  std::string stored_status(const std::string& rid) {
    return query_one("SELECT status FROM responses WHERE id = $1", rid);
  }
  std::string outputs() const;
  // Posts `follow_up` to gateway 1, waits (bounded) until the platform holds
  // its send, and kills gateway 1 with SIGKILL: its owner dies mid-send.
  // False when the send never started.
  bool kill_owner_mid_send(const std::string& follow_up);

  TempDir dir_;
  std::unique_ptr<SharedState> state_;
  std::unique_ptr<FakePlatform> platform_;
  std::map<std::string, std::string> env_;
  unsigned short port1_ = 0, port2_ = 0;
  std::unique_ptr<CvgProcess> gw1_, gw2_;
};

}  // namespace e2e
