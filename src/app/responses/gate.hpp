// The tool-output correlation gate, and the one classification of a resent
// conversation against its stored record.
//
// A request carrying function_call_output items passes the gate before
// anything reaches the platform: every result must answer a call the gateway
// issued for this account and thread, to the turn that issued it, at most
// once per distinct output, and one turn is continued by one request only.
// Complete call/result pairs resent as history are recognised and handed
// back so that the follow-up drops them. The gate writes nothing itself; a
// successful consumption in the ledger is its only effect.
#pragma once

#include "core/json.hpp"
#include "net/http.hpp"
#include "wire/input.hpp"
#include "store/ledger.hpp"
#include "store/records.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace cvg::app::responses {

// GATEWAY_REPLAY_TTL seconds (default 900; a value that is not a number gives 900).
double replay_ttl();

enum class Relation { delta, retry, divergent };

struct ConvRelation {
  Relation kind = Relation::divergent;
  // delta: the record's n_items; retry: the record's prev_n (possibly -1);
  // divergent: none.
  std::optional<std::int64_t> split;
};

// How a resent item list relates to a stored conversation record: a delta
// (longer, with the stored prefix), an exact retry within the replay window,
// or divergent.
ConvRelation conv_relation(const store::ConvRecord& conv, const json::array& items, double replay_ttl_seconds);

// The conversation a resent item list continues, and how it relates.
struct FoundConversation {
  store::ConvRecord conv;
  ConvRelation relation;
};

// Among the account's threads that share the fingerprint (conversations with
// the same opening), the one this item list continues: a delta or an exact
// retry of it, the longest known prefix first; between equals, the thread
// that issued a call the items name, else the newest. When none relates, the
// one of them it diverges from (the same preference), with its relation
// divergent; nullopt when the fingerprint has no record.
std::optional<FoundConversation> find_conversation(store::Store& store, std::string_view fingerprint,
                                                   std::string_view account_id, const json::array& items);

// Every function_call item with a non-empty call_id, by id, with
// its name, canonical arguments digest and ordinal among such items (a later
// duplicate id wins).
store::AliasPairs alias_pairs_of(const json::array& items);
// The call ids that occur in both a function_call and a
// function_call_output item.
std::set<std::string, std::less<>> paired_output_ids(const json::array& items);

struct GateRequest {
  std::string account_id;
  std::string previous_response_id;  // "" when absent
  std::string fingerprint;           // "" when the input has none
  const json::array* items = nullptr;
  const std::vector<cvg::wire::ToolOutput>* tool_outputs = nullptr;
  // Prefix of the conversation's positions on its thread ("" but for a
  // compacted conversation, which counts its items from its compaction point).
  std::string position_scope;
};

// The turn a request was bound to as its one successor.
struct LineageBinding {
  std::string key;
  std::string successor_digest;
};

struct GateVerdict {
  // The error answer of a refused request.
  std::optional<net::Response> refusal;
  // The binding this request holds; released when its follow-up was never sent.
  std::optional<LineageBinding> lineage;
  // The call ids the ledger classified as imported history.
  std::set<std::string, std::less<>> history;
};

// Runs the gate (only for requests whose input holds tool outputs).
GateVerdict run_gate(store::Store& store, const GateRequest& request);

}  // namespace cvg::app::responses
