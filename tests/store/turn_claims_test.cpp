// Claims of identical Responses requests: which request acts, which joins or
// replays, and when an identical request is a new one.
#include "store/turn_claims.hpp"

#include "store/state_fixture.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace cvg::store {
namespace {

class TurnClaims : public test::StateFile {
 protected:
  TurnClaimRequest request(const std::string& rid, bool idempotency = false, const std::string& digest = "d1") {
    TurnClaimRequest r;
    r.key = "k";
    r.body_digest = digest;
    r.response_id = rid;
    r.idempotency_key = idempotency;
    r.in_flight_limit = 100;
    r.replay_window = 300;
    return r;
  }
};

// An earlier claim in some state and age, and what a second identical
// request gets.
TEST_F(TurnClaims, WhatAnIdenticalRequestGets) {
  struct Case {
    const char* name;
    bool idempotency;
    std::optional<std::string_view> state;  // nullopt: left in flight
    std::int64_t age;                       // seconds since the earlier claim last changed
    const char* digest;
    TurnClaim expected;
    bool was_delivered;
  };
  const std::vector<Case> cases{
      {"in flight", false, std::nullopt, 0, "d1", TurnClaim::join, false},
      {"in flight, owner gone past the limit", false, std::nullopt, 101, "d1", TurnClaim::owner, false},
      {"abandoned within the window", false, kTurnAbandoned, 10, "d1", TurnClaim::replay, false},
      {"abandoned past the window", false, kTurnAbandoned, 301, "d1", TurnClaim::owner, false},
      {"delivered: a regenerate", false, kTurnDelivered, 0, "d1", TurnClaim::owner, true},
      {"failed: acts again", false, kTurnFailed, 0, "d1", TurnClaim::owner, false},
      {"idempotency key, delivered", true, kTurnDelivered, 3600, "d1", TurnClaim::replay, false},
      {"idempotency key, in flight", true, std::nullopt, 0, "d1", TurnClaim::join, false},
      {"idempotency key, other body", true, kTurnDelivered, 0, "d2", TurnClaim::conflict, false},
      {"idempotency key, failed", true, kTurnFailed, 0, "d1", TurnClaim::owner, false},
      {"idempotency key, a day old", true, kTurnDelivered, kIdempotencyWindow + 1, "d1", TurnClaim::owner, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM turn_claims");
    ASSERT_EQ(claim_turn(*st, request("resp_first", c.idempotency)).claim, TurnClaim::owner);
    if (c.state) settle_turn_claim(*st, "k", "resp_first", *c.state);
    exec("UPDATE turn_claims SET updated_ts = updated_ts - " + std::to_string(c.age));
    const TurnClaimResult got = claim_turn(*st, request("resp_second", c.idempotency, c.digest));
    EXPECT_EQ(got.claim, c.expected);
    EXPECT_EQ(got.was_delivered, c.was_delivered);
    const bool acts = c.expected == TurnClaim::owner;
    EXPECT_EQ(got.response_id, acts ? "resp_second" : "resp_first");
  }
}

// Only the owner's own claim is settled: a request that lost the key to a
// newer owner leaves the newer claim alone.
TEST_F(TurnClaims, SettlingNeedsTheOwnersResponse) {
  ASSERT_EQ(claim_turn(*st, request("resp_a")).claim, TurnClaim::owner);
  settle_turn_claim(*st, "k", "resp_a", kTurnDelivered);
  ASSERT_EQ(claim_turn(*st, request("resp_b")).claim, TurnClaim::owner);
  settle_turn_claim(*st, "k", "resp_a", kTurnFailed);
  EXPECT_EQ(turn_claim_state(*st, "k", 100), kTurnInFlight);
  EXPECT_EQ(claim_turn(*st, request("resp_c")).claim, TurnClaim::join);
  exec("UPDATE turn_claims SET updated_ts = updated_ts - 101");
  EXPECT_EQ(turn_claim_state(*st, "k", 100), kTurnAbandoned) << "an owner silent past the limit is gone";
  EXPECT_EQ(turn_claim_state(*st, "other", 100), "");
}

// Claims past the longest window are pruned now and then (by one new claim
// in 256: the keys are digests, and those starting "00" prune).
TEST_F(TurnClaims, OldClaimsArePrunedNowAndThen) {
  auto r = request("resp_old");
  r.key = "old";
  claim_turn(*st, r);
  exec("UPDATE turn_claims SET updated_ts = updated_ts - " + std::to_string(kIdempotencyWindow + 120));
  r.key = "5a";
  claim_turn(*st, r);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM turn_claims"), 2);
  r.key = "00b";
  claim_turn(*st, r);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM turn_claims WHERE claim_key = 'old'"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM turn_claims"), 2);
}

}  // namespace
}  // namespace cvg::store
