// Compaction: POST /v1/responses/compact, and the intake of a request whose
// input carries the compaction item it answered.
//
// The platform thread holds the whole conversation, so compacting summarises
// nothing: the answer's `compaction` item names the account, the agent, the
// thread and the point of the conversation reached, in an `encrypted_content`
// signed with this install's secret (HMAC-SHA256). A later request whose
// input holds that item continues the thread and sends only what follows the
// item: it is a conversation resent in full whose opening is the item, so it
// runs through the same conversation records, operations and claims as every
// other continuation.
#pragma once

#include "app/gateway.hpp"
#include "core/json.hpp"
#include "net/http.hpp"

#include <optional>
#include <string>
#include <variant>

namespace cvg::app::responses {

// What a compaction item names.
struct CompactionPoint {
  std::string account_id;
  std::string agent_id;
  std::string thread_id;
  std::string position;  // a follow-up position (items_position, turn_position, or one after a compaction)
};

// The item's `encrypted_content`: "cvgc1." payload "." signature, both
// unpadded base64url.
std::string seal_compaction(store::Store& store, const CompactionPoint& point);
// The point a sealed text names; nullopt when this install did not seal it
// exactly so (forged, altered, or another install's).
std::optional<CompactionPoint> open_compaction(store::Store& store, std::string_view sealed);

// A request's input reread from its last compaction item on.
struct Compacted {
  json::array items;        // the item (in one canonical form) first, then the items after it
  std::string fingerprint;  // the conversation record key of the compacted conversation
  std::string scope;        // the prefix of its follow-ups' positions
  std::string thread_id;
};

// Reads the compaction item of `items`: nothing when there is none, the 400
// refusal when it is forged, altered, another install's, another account's
// or another agent's, else the compacted conversation (its conversation
// record made when it has none yet).
std::variant<std::monostate, net::Response, Compacted> read_compaction(store::Store& store,
                                                                      const std::string& account_id,
                                                                      const std::string& agent_id,
                                                                      const json::array& items);

// POST /v1/responses/compact: the compaction resource of the thread that
// holds the conversation (`previous_response_id`, or the input as sent
// before, or an input that already starts after a compaction).
net::awaitable<net::Response> compact_response(Gateway& g, net::Request& req);

}  // namespace cvg::app::responses
