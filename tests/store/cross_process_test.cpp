// Two Store objects on one database file, as two gateway processes sharing a
// state database: each has its own connection and its own lock, so only the
// database's own write locking (BEGIN IMMEDIATE) keeps their
// read-then-write decisions apart.
#include "store/ledger.hpp"
#include "store/records.hpp"
#include "store/state_fixture.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <barrier>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cvg::store {
namespace {

class TwoStores : public test::StateFile {
 protected:
  TwoStores() : other(open()) {}

  // Runs one contender per store at once, `rounds` times; fn(store, which,
  // round) returns whether that contender won. Every round has exactly one
  // winner.
  void race(int rounds, const std::function<void(int)>& setup,
            const std::function<bool(Store&, int, int)>& fn) {
    for (int round = 0; round < rounds; ++round) {
      setup(round);
      std::barrier sync(2);
      std::atomic<int> winners{0};
      auto contender = [&](Store* s, int which) {
        sync.arrive_and_wait();
        if (fn(*s, which, round)) ++winners;
      };
      std::thread a(contender, st.get(), 0), b(contender, other.get(), 1);
      a.join();
      b.join();
      ASSERT_EQ(winners.load(), 1) << "round " << round;
    }
  }

  std::unique_ptr<Store> other;
};

TEST_F(TwoStores, ReservationAdmitsOneOwner) {
  std::mutex mu;
  std::vector<std::string> winner(30);
  race(
      30, [](int) {},
      [&](Store& s, int which, int round) {
        const std::string owner = "owner-" + std::to_string(which);
        if (!reserve_operation(s, "k" + std::to_string(round), "thr", 0, owner)) return false;
        std::lock_guard lock(mu);
        winner[round] = owner;
        return true;
      });
  for (int round = 0; round < 30; ++round)
    EXPECT_EQ(get_operation(*other, "k" + std::to_string(round))->owner, winner[round]);
}

TEST_F(TwoStores, TakeoverAdmitsOneWinnerAndTheLoserCannotRenew) {
  std::mutex mu;
  std::vector<std::string> winner(30);
  race(
      30,
      [&](int round) {
        const std::string key = "k" + std::to_string(round);
        reserve_operation(*st, key, "thr", 0, "dead");
        mark_operation(*st, key, kPhaseFailed, std::string("dead"));
      },
      [&](Store& s, int which, int round) {
        const std::string owner = "owner-" + std::to_string(which);
        if (!takeover_operation(s, "k" + std::to_string(round), owner, 120)) return false;
        std::lock_guard lock(mu);
        winner[round] = owner;
        return true;
      });
  for (int round = 0; round < 30; ++round) {
    const std::string key = "k" + std::to_string(round);
    const std::string loser = winner[round] == "owner-0" ? "owner-1" : "owner-0";
    EXPECT_EQ(get_operation(*st, key)->owner, winner[round]);
    EXPECT_FALSE(touch_operation(*other, key, loser));
    EXPECT_FALSE(mark_operation(*st, key, kPhaseSent, loser));
    EXPECT_TRUE(touch_operation(*other, key, winner[round]));
  }
}

TEST_F(TwoStores, OneSuccessorPerLineageAndOneOutputPerCall) {
  // Each round issues a call; both stores submit a result for it under the
  // same lineage with different payloads: one is accepted, the other refused,
  // and the call keeps the winner's output.
  std::mutex mu;
  std::vector<std::string> winner(30);
  race(
      30,
      [&](int round) {
        const std::string n = std::to_string(round);
        json::object call{{"type", "function_call"}, {"call_id", "call_" + n}, {"name", "read"},
                          {"arguments", "{}"}};
        ResponseWrite w;
        w.id = "resp_" + n;
        w.thread_id = "thr_" + n;
        w.model = "m";
        w.status = "completed";
        w.account_id = "acct";
        w.output = json::value(json::array{json::value(std::move(call))});
        put_response(*st, w);
      },
      [&](Store& s, int which, int round) {
        const std::string n = std::to_string(round);
        const std::string digest = "out-" + std::to_string(which);
        ConsumeOptions o;
        o.expected_response_id = "resp_" + n;
        o.lineage_key = "resp:resp_" + n;
        o.successor_digest = "items-" + std::to_string(which);
        const ConsumeResult r = consume_calls(s, "acct", "thr_" + n, {{"call_" + n, digest}}, o);
        if (r.outcome != Outcome::ok) {
          EXPECT_EQ(r.outcome, Outcome::response_already_continued);
          return false;
        }
        std::lock_guard lock(mu);
        winner[round] = digest;
        return true;
      });
  for (int round = 0; round < 30; ++round) {
    const std::string n = std::to_string(round);
    const std::string stored = other->read([&](Db& db) {
      auto q = db.prepare("SELECT output_digest FROM issued_calls WHERE call_id = ?");
      q.bind(1, "call_" + n);
      return q.step() ? q.text(0) : std::string();
    });
    EXPECT_EQ(stored, winner[round]);
  }
}

TEST_F(TwoStores, AliasMappingRacesResolveToOneCall) {
  // Two processes map the same client-side id onto one outstanding call by
  // name and arguments, with different outputs: one wins, the other conflicts
  // or is refused by the lineage, never both consumed.
  race(
      20,
      [&](int round) {
        const std::string n = std::to_string(round);
        json::object call{{"type", "function_call"}, {"call_id", "gw_" + n}, {"name", "read"},
                          {"arguments", R"({"p": 1})"}};
        ResponseWrite w;
        w.id = "resp_" + n;
        w.thread_id = "thr";
        w.model = "m";
        w.status = "completed";
        w.account_id = "acct";
        w.output = json::value(json::array{json::value(std::move(call))});
        put_response(*st, w);
      },
      [&](Store& s, int which, int round) {
        const std::string n = std::to_string(round);
        ConsumeOptions o;
        o.require_latest_turn = true;
        o.alias_pairs = {{"mine_" + n, {"read", canon_args_digest(std::string_view(R"({"p":1})")), 0}}};
        o.lineage_key = "conv:fp:" + n;
        o.successor_digest = "items-" + std::to_string(which);
        return consume_calls(s, "acct", std::string("thr"), {{"mine_" + n, "out-" + std::to_string(which)}}, o)
                   .outcome == Outcome::ok;
      });
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM call_aliases"), 20);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM thread_turns"), 20);
}

// Whether some thread of this process waits for a flock (a "->" line of /proc/locks).
bool waiting_for_flock() {
  std::ifstream locks("/proc/locks");
  const std::string mine = " WRITE " + std::to_string(::getpid()) + " ";
  for (std::string line; std::getline(locks, line);)
    if (line.find("-> FLOCK") != std::string::npos && line.find(mine) != std::string::npos) return true;
  return false;
}

// A batch that meets another process's batch waits for its turn without the
// store's lock: the rest of its process reads and writes meanwhile, and the
// batch is committed, not given up, once the other one is.
TEST_F(TwoStores, BatchWaitsForTheOtherBatchWithoutHoldingTheStore) {
  CVG_SQLITE_ONLY("the batch writers' turn (BatchTurn) on a SQLite file");
  exec("CREATE TABLE t (v TEXT)");
  std::promise<void> entered, release;
  std::thread first([&] {
    other->batch_transaction([&](Db& db) {
      db.exec("INSERT INTO t VALUES ('first')");
      entered.set_value();
      release.get_future().wait();
    });
  });
  entered.get_future().wait();
  std::thread second([&] { st->batch_transaction([](Db& db) { db.exec("INSERT INTO t VALUES ('second')"); }); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!waiting_for_flock() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(waiting_for_flock());
  // The store's lock is free while the batch waits (these would block behind it otherwise).
  EXPECT_EQ(scalar("SELECT count(*) FROM t"), 0);
  release.set_value();
  first.join();
  second.join();
  EXPECT_EQ(scalar("SELECT count(*) FROM t"), 2);
}

}  // namespace
}  // namespace cvg::store
