// The tool-call ledger: issued calls, client-side aliases and
// successor bindings.
//
// Calls enter the ledger when a response's output is stored (put_response). partition_outputs classifies the results of a resent
// conversation; consume_calls validates a batch of results and records its
// acceptance in one transaction. Both run entirely under the store's lock;
// the resolution helper runs only inside them (the lock is not re-entrant).
#pragma once

#include "core/json.hpp"
#include "store/store.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cvg::store {

// Rows kept by pruning.
inline constexpr std::int64_t kIssuedCallsKeep = 50000;
inline constexpr std::int64_t kAliasesKeep = 50000;
inline constexpr std::int64_t kBindingsKeep = 5000;

// A submitted tool result: the client's call id and the digest of its output.
struct Submission {
  std::string call_id;
  std::string output_digest;
};

// A client's function call item as the ledger needs it: the call's name, its
// canonical arguments digest and its ordinal among the request's function call
// items (counting from 0).
struct AliasPair {
  std::string name;
  std::string args_digest;
  std::int64_t ordinal = 0;
};
// Submitted function call id -> its pair.
using AliasPairs = std::map<std::string, AliasPair, std::less<>>;

enum class Outcome { ok, unknown, foreign, conflict, wrong_response, stale_turn, response_already_continued };
// "ok", "unknown", "foreign", "conflict", "wrong_response", "stale_turn",
// "response_already_continued".
std::string_view outcome_name(Outcome outcome);

struct ConsumeResult {
  Outcome outcome = Outcome::ok;
  // The offending submitted ids (empty for ok and response_already_continued).
  std::vector<std::string> ids;
};

struct ConsumeOptions {
  // The response the calls must have been issued by (previous_response_id),
  // and the call ids that response carries in its own output: a call issued
  // by another response of the same thread is accepted when the expected one
  // carries it too (an exact retry answered with the same calls).
  std::optional<std::string> expected_response_id;
  std::set<std::string, std::less<>> expected_call_ids;
  // Require the thread's latest issuing turn (a conversation resent in full).
  bool require_latest_turn = false;
  AliasPairs alias_pairs;
  // The turn whose single successor this request claims, and the items
  // digest of this request (the successor).
  std::optional<std::string> lineage_key;
  std::string successor_digest;
  std::int64_t bind_keep = kBindingsKeep;
};

// Validates every submission and, when all pass, marks the calls consumed,
// stores new aliases and binds the lineage, all in one transaction; a refused
// batch writes nothing. A thread id that is nullopt or empty means none.
ConsumeResult consume_calls(Store& store, std::string_view account_id, const std::optional<std::string>& thread_id,
                            const std::vector<Submission>& submissions, const ConsumeOptions& options = {});

// The threads on which the account's issued calls among `call_ids` were issued.
std::set<std::string, std::less<>> threads_issuing(Store& store, std::string_view account_id,
                                                   const std::set<std::string, std::less<>>& call_ids);

// Undoes the lineage binding of a successor whose follow-up was never sent
// (its send failed): the turn may then be continued by another request. A
// binding of another successor is left alone.
void release_lineage(Store& store, std::string_view account_id, std::string_view lineage_key,
                     std::string_view successor_digest);

struct Partition {
  std::vector<std::string> actionable;
  std::vector<std::string> history;
  std::vector<std::string> reject;
};

// Classifies the call ids of a resent conversation's new outputs (read-only).
// `paired_ids`: the ids that occur both in a function call item and in a
// function call output item of the request.
Partition partition_outputs(Store& store, std::string_view account_id, std::string_view thread_id,
                            const std::vector<std::string>& submitted_ids, const AliasPairs& alias_pairs,
                            const std::set<std::string, std::less<>>& paired_ids);

namespace detail {

// What resolve_ids finds.
struct Resolution {
  // Submitted id -> issued call id, for the ids that resolved.
  std::map<std::string, std::string, std::less<>> resolved;
  // The response id of the most recently inserted issued call of the account
  // and thread, when the latest turn is required and a thread is given.
  std::optional<std::string> latest_response;
  // New (alias, call id) rows mapped by ordinal.
  std::vector<std::pair<std::string, std::string>> new_aliases;
};

// Resolves submitted call ids to issued call ids; read-only, for use inside
// an operation that holds the lock.
Resolution resolve_ids(const Db& db, std::string_view account_id, std::string_view thread_id,
                       const std::vector<std::string>& submitted_ids, const AliasPairs& alias_pairs,
                       bool require_latest_turn);

// Registers the "function_call" items of an output (those with a call id) as
// issued calls of the response; existing call ids stay unchanged. Prunes to
// kIssuedCallsKeep rows when at least one row was added. Returns the number
// of rows added. For use inside put_response's transaction.
std::int64_t register_issued_calls(const Db& db, const json::array& output, std::string_view account_id,
                                   std::string_view thread_id, std::string_view response_id, std::int64_t now);

}  // namespace detail

}  // namespace cvg::store
