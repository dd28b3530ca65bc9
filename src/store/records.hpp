// Responses, conversations and operations records.
//
// Free functions on the Store: each one runs as one transaction under the
// store's one lock (Store::transaction), commits before releasing it and
// leaves none of its writes behind when it fails. Compare-and-set behaviour
// comes from single conditional statements and their changed-row counts.
// Timestamps are integer Unix seconds taken when the operation runs.
#pragma once

#include "core/json.hpp"
#include "core/reply_cursor.hpp"
#include "store/store.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvg::store {

// ---- canonical arguments digest ---------------------------------------------

// 64 hex digits of SHA-256 over the canonical JSON of the arguments (sorted
// keys, "," and ":", non-ASCII as is): an object or array value is serialised
// directly; otherwise its text (a string as is, "" for null, the JSON text of
// a number or boolean) is parsed and the parsed value serialised, or, when the
// text is not JSON, digested unchanged.
std::string canon_args_digest(const json::value& arguments);
std::string canon_args_digest(std::string_view arguments_text);

// ---- response records -------------------------------------------------------

// What a response object repeats of its request, kept so that every later
// rendering of the response is the same object.
struct ResponseShape {
  json::object request;  // the request echo (wire::request_echo)
  std::int64_t created_at = 0;
  std::int64_t input_tokens = 0;
};

struct ResponseRecord {
  std::string id;
  std::string thread_id;  // "" while a first-turn stream has no thread yet
  std::string model;
  std::string status;
  std::string account_id;
  std::int64_t baseline = 0;
  std::optional<std::string> error;
  // The stored canonical output; nullopt when none was stored or it does not
  // decode as a JSON list.
  std::optional<json::array> output;
  ReplyCursor cursor;
  std::int64_t updated_ts = 0;
  bool tool_relay = false;
  // nullopt for a record written before shapes were kept.
  std::optional<ResponseShape> shape;
  std::optional<std::int64_t> completed_at;
};

// The parameters of put_response. `output`, `cursor`, `tool_relay`, `shape`
// and `completed_at` may be
// left out (nullopt), which keeps the stored value and differs from passing
// null: `cursor = ReplyCursor::by_count()` stores NULL;
// `output = json::value(nullptr)` clears the stored output. Every other field
// is written on every call (an omitted baseline stores 0, an omitted error
// clears it).
struct ResponseWrite {
  std::string id;
  std::string thread_id;
  std::string model;
  std::string status;
  std::string account_id = "default";
  std::int64_t baseline = 0;
  std::optional<std::string> error;
  std::optional<json::value> output;  // normally a json::array
  std::optional<ReplyCursor> cursor;
  std::optional<bool> tool_relay;
  // Left out (nullopt): the stored shape and completion time stay.
  std::optional<ResponseShape> shape;
  std::optional<std::int64_t> completed_at;
  // Leave a stored record that is "cancelled" as it is (a cancel through any
  // process sharing the state wins over a turn's own later writes).
  bool keep_cancelled = false;
};

// Upserts the record. With an output, also registers its "function_call"
// items that carry a call id in the issued-call ledger: a call id
// already there keeps its row unchanged; when at least one row was added the
// ledger is pruned to its 50 000 most recently inserted rows.
void put_response(Store& store, const ResponseWrite& write);
std::optional<ResponseRecord> get_response(Store& store, std::string_view id);

// ---- conversation records ---------------------------------------------------

struct ConvRecord {
  std::string fp;
  std::string thread_id;
  std::int64_t n_items = 0;
  std::string account_id;
  std::string digest;         // "" when absent
  std::int64_t prev_n = -1;   // -1 when absent
  std::int64_t updated_ts = 0;
};

// Threads kept per fingerprint (the newest).
inline constexpr std::int64_t kConvThreadsPerOpening = 16;

// Writes the record of the fingerprint's thread (every field, the update
// time now); the fingerprint's other threads keep theirs, but for the newest
// kConvThreadsPerOpening.
void put_conv(Store& store, std::string_view fp, std::string_view thread_id, std::int64_t n_items,
              std::string_view account_id = "default", std::string_view digest = "", std::int64_t prev_n = -1);
// The fingerprint's records, newest first.
std::vector<ConvRecord> list_convs(Store& store, std::string_view fp);
// The newest of them.
std::optional<ConvRecord> get_conv(Store& store, std::string_view fp);

// ---- operation records (a lease protocol) -----------------------------------

inline constexpr std::string_view kPhaseReserved = "reserved";
inline constexpr std::string_view kPhaseUploading = "uploading";
inline constexpr std::string_view kPhaseSending = "sending";
inline constexpr std::string_view kPhaseSent = "sent";
inline constexpr std::string_view kPhaseInterrupted = "interrupted";
inline constexpr std::string_view kPhaseFailed = "failed";

struct OperationRecord {
  std::string op_key;
  std::string thread_id;
  std::int64_t baseline = 0;
  std::string status;  // "sent" for a record without a phase
  std::int64_t updated_ts = 0;
  std::string owner;   // "" when absent
  ReplyCursor cursor;
};

// Creates the record in phase "reserved"; true when this call created it,
// false (and nothing changed) when the key exists. After a creation, with keep
// not 0, deletes every record that is not in flight and not among the `keep`
// most recently inserted records of the table (in-flight ones counted).
bool reserve_operation(Store& store, std::string_view op_key, std::string_view thread_id, std::int64_t baseline,
                       std::string_view owner = "", std::int64_t keep = 500, const ReplyCursor& cursor = ReplyCursor::by_count());
// Renews the lease: true only when the record has this owner and is in flight.
bool touch_operation(Store& store, std::string_view op_key, std::string_view owner);
// True for exactly one winner: new owner, phase "reserved", update time now,
// when the phase is not "sent" and is "failed" or "interrupted" or the update
// time is earlier than the integer part of (now - lease_ttl).
bool takeover_operation(Store& store, std::string_view op_key, std::string_view new_owner, double lease_ttl);
// True when the record exists, is in flight and its update time is more than
// lease_ttl seconds old.
bool operation_is_stale(Store& store, std::string_view op_key, double lease_ttl);
// Sets the phase and the update time. With an owner the write applies only
// when the record has it and the result says whether it applied; without one
// the result is always true.
bool mark_operation(Store& store, std::string_view op_key, std::string_view phase,
                    const std::optional<std::string>& owner = std::nullopt);
std::optional<OperationRecord> get_operation(Store& store, std::string_view op_key);

}  // namespace cvg::store
