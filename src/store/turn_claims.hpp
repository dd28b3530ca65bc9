// Identical requests to POST /v1/responses: which one acts, which ones join
// or replay its answer.
//
// A request is identified by a key its handler derives (the client, and the
// whole body or the client's Idempotency-Key). The first request with a key
// claims it and owns the turn; an identical request while the owner's turn is
// in flight joins it and answers with the same response; once the owner's
// answer was delivered in full, an identical request is a new one (a
// regenerate), unless the key is an idempotency key, which replays for a day;
// when the owner's client went away before receiving the whole answer, an
// identical request within the replay window replays it. Claims coordinate
// through the database only, so they hold between processes.
#pragma once

#include "store/store.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace cvg::store {

// States of a claimed key.
inline constexpr std::string_view kTurnInFlight = "in_flight";
inline constexpr std::string_view kTurnDelivered = "delivered";
inline constexpr std::string_view kTurnAbandoned = "abandoned";
inline constexpr std::string_view kTurnFailed = "failed";

// How long an idempotency key replays its response.
inline constexpr std::int64_t kIdempotencyWindow = 24 * 3600;

struct TurnClaimRequest {
  std::string key;
  std::string body_digest;
  std::string response_id;  // the response this request answers with when it owns the turn
  bool idempotency_key = false;
  // Seconds after which an in-flight owner that stopped renewing its claim
  // counts as gone.
  std::int64_t in_flight_limit = 0;
  // Seconds within which an abandoned answer is replayed.
  std::int64_t replay_window = 0;
};

enum class TurnClaim {
  owner,     // this request acts, answering with its own response id
  join,      // the owner's turn is in flight: answer with its response
  replay,    // the owner's client went away, or an idempotency key repeats: answer with its response
  conflict,  // an idempotency key reused with another body
};

struct TurnClaimResult {
  TurnClaim claim = TurnClaim::owner;
  std::string response_id;  // the response to answer with
  // An owner whose key's earlier answer was delivered in full: a new request
  // with the same body (a regenerate).
  bool was_delivered = false;
};

// Claims the key in one transaction (see the header comment for the rules).
TurnClaimResult claim_turn(Store& store, const TurnClaimRequest& request);

// Renews the owner's in-flight claim (its update time now); false when the
// claim is no longer this owner's or no longer in flight.
bool touch_turn_claim(Store& store, std::string_view key, std::string_view response_id);

// The state of the key's claim ("" when there is none); an in-flight claim
// older than the limit reads as kTurnAbandoned (its owner is gone).
std::string turn_claim_state(Store& store, std::string_view key, std::int64_t in_flight_limit);

// Records how the owner's answer ended: kTurnDelivered, kTurnAbandoned or
// kTurnFailed. Only the owner's own claim (same response id) is changed.
void settle_turn_claim(Store& store, std::string_view key, std::string_view response_id, std::string_view state);

}  // namespace cvg::store
