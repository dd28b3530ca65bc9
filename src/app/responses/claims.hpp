// Identical POST /v1/responses requests: the first acts, the others join or
// replay its answer (the rules are in store/turn_claims.hpp).
//
// Without an Idempotency-Key header a request's claim covers its client
// (account and bearer key) and its whole body; with one, the client and the
// key, the body deciding only whether a reuse is a conflict. A joiner or a
// replay answers with the owner's response id and items, blocking or as a
// stream, once the owner's turn has settled; it never acts on the platform.
#pragma once

#include "app/gateway.hpp"
#include "core/json.hpp"
#include "net/http.hpp"

#include <memory>
#include <optional>
#include <string>

namespace cvg::app::responses {

// An owner renews its claim every lease interval (GATEWAY_OP_LEASE_TTL); one
// silent for longer is gone, and an identical request then acts or finishes
// its turn from the thread.
//
// GATEWAY_RETRY_REPLAY_WINDOW seconds (default 300): how long after a client
// went away before receiving its whole answer an identical request replays it.
double retry_replay_window();

// The claim a request owns.
struct OwnedClaim {
  std::string key;
  std::string response_id;
};

struct ClaimOutcome {
  // This request acts; its response id is the claim's.
  std::optional<OwnedClaim> owned;
  // An identical request's answer was delivered in full before: this one is a
  // new turn (a regenerate), never an exact retry of that one.
  bool regenerate = false;
  // Joined, replayed or refused: the answer to give.
  std::optional<net::Response> answer;
};

// Claims the request. `response_id` is the id this request answers with when it acts.
net::awaitable<ClaimOutcome> claim_request(Gateway& g, const net::Request& req, const json::object& body,
                                           const std::string& account_id, const std::string& response_id);

// Runs the owner's work while renewing its claim every lease interval, and
// a streamed answer's producer likewise, so an identical request can tell a
// live owner from one whose process died.
net::awaitable<net::Response> while_renewing(Gateway& g, const OwnedClaim& claim,
                                             net::awaitable<net::Response> work);

// Settles the owned claim when the server is done with the answer: delivered
// in full, abandoned by its client, or failed (an error status: an identical
// request then acts again).
net::awaitable<void> settle_on_delivery(Gateway& g, net::Response& resp, const OwnedClaim& claim);

}  // namespace cvg::app::responses
