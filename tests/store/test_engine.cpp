// The engine under test and its states (see test_engine.hpp).
#include "store/test_engine.hpp"

#include "store/pg_engine.hpp"
#include "support/pg_cluster.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string_view>

namespace cvg::test {
namespace {

using cvg::testing::PgCluster;

// The socket folder of the cluster the states are made in, once the
// environment below has found or started it.
std::string& cluster_dir() {
  static std::string dir;
  return dir;
}

// Runs one statement on the cluster's maintenance database.
void run_on_cluster(const std::string& sql) {
  store::PgSession(cvg::testing::pg_url(cluster_dir(), "postgres")).exec(sql);
}

// A database name no other test process of this run picks.
std::string unique_database_name() {
  static std::atomic<int> counter{0};
  static const unsigned salt = std::random_device{}();
  return "cvg_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" + std::to_string(salt);
}

// Exit status of a test program that ran no test since PostgreSQL is not
// there (ctest's SKIP_RETURN_CODE for the pg. tests).
constexpr int kSkipped = 77;

[[noreturn]] void skip_all(const std::string& why) {
  std::printf("skipped, no PostgreSQL for the tests: %s\n", why.c_str());
  std::fflush(stdout);
  std::_Exit(kSkipped);
}

// Finds the cluster (or starts one for this program) before the first test;
// ends the program with kSkipped when the PostgreSQL server is not installed.
class EngineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    Engine chosen{};
    try {
      chosen = engine();
    } catch (const std::exception& e) {
      GTEST_FAIL() << e.what();
    }
    if (chosen != Engine::postgresql) return;
    if (const char* file = std::getenv("CVG_TEST_PG_CLUSTER"); file && *file) {
      use_shared(file);
      return;
    }
    std::string why;
    if (!PgCluster::server_installed(&why)) skip_all(why);
    own_ = std::make_unique<PgCluster>();
    ASSERT_TRUE(own_->error().empty()) << own_->error();
    cluster_dir() = own_->dir();
  }
  void TearDown() override { own_.reset(); }

 private:
  void use_shared(const std::string& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    if (line.starts_with("unavailable: ")) skip_all(line.substr(13));
    ASSERT_TRUE(line.starts_with("/")) << file << " names no cluster (did pg_cluster_tool start run?)";
    ASSERT_TRUE(std::filesystem::exists(line + "/.s.PGSQL.5432")) << "the cluster in " << line << " is not running";
    cluster_dir() = line;
  }

  std::unique_ptr<PgCluster> own_;
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

}  // namespace

Engine engine() {
  const char* v = std::getenv("CVG_TEST_ENGINE");
  const std::string_view name = v ? v : "";
  if (name.empty() || name == "sqlite") return Engine::sqlite;
  if (name == "postgresql") return Engine::postgresql;
  throw std::runtime_error("CVG_TEST_ENGINE is \"" + std::string(name) + "\": use sqlite or postgresql");
}

State::State(Sharing sharing) {
  if (!on_postgresql()) {
    if (sharing == Sharing::memory) {
      location_ = ":memory:";
    } else {
      dir_.emplace();
      location_ = dir_->str("state.db");
    }
    return;
  }
  if (cluster_dir().empty()) throw std::runtime_error("no PostgreSQL cluster for the tests");
  database_ = unique_database_name();
  run_on_cluster("CREATE DATABASE " + database_);
  location_ = cvg::testing::pg_url(cluster_dir(), database_);
}

State::~State() {
  if (database_.empty()) return;
  try {
    // FORCE: a Store a failed test left open does not keep the database.
    run_on_cluster("DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)");
  } catch (const std::exception& e) {
    ADD_FAILURE() << "dropping " << database_ << ": " << e.what();
  }
}

}  // namespace cvg::test
