// Request traces: clipped request and response bodies of traced /v1 calls,
// pruned to the newest rows on every insert.
#pragma once

#include "store/store.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace cvg::store {

struct ClippedBody {
  std::string text;
  std::int64_t bytes = 0;  // UTF-8 length of the body before clipping
};

// An absent or empty body gives "" and 0. With a non-zero limit, a body of
// more than `max_bytes` bytes keeps its first `max_bytes` characters, then
// "\n… [truncated, {n} bytes total]".
ClippedBody clip_body(const std::optional<std::string>& body, std::int64_t max_bytes);

struct TraceInput {
  std::int64_t ts = 0;
  std::string account_id = "default";
  std::string method;
  std::string path;
  std::string model;
  std::int64_t status = 0;
  std::int64_t ms = 0;
  bool stream = false;
  std::optional<std::string> req_body;
  std::optional<std::string> resp_body;
  std::int64_t max_bytes = 65536;  // 0: no clipping
  std::int64_t keep = 200;         // 0: no pruning
};

// Inserts the clipped row and prunes to the newest `keep` rows, in one commit.
void record_trace(Store& st, const TraceInput& in);
// Several traces in one transaction; the ring is pruned once, after the last.
void record_traces(Store& st, std::span<const TraceInput> traces);
// The bodies of traces clipped to their limits, done before the lock is taken.
using ClippedTraceBodies = std::vector<std::pair<ClippedBody, ClippedBody>>;
ClippedTraceBodies clip_trace_bodies(std::span<const TraceInput> traces);
// The inserts (and pruning) of record_traces inside a transaction the caller holds.
void insert_traces(Db& db, std::span<const TraceInput> traces, const ClippedTraceBodies& bodies);

// A trace as listed (previews) or read whole (bodies).
struct TraceRecord {
  std::int64_t id = 0;
  std::int64_t ts = 0;
  std::string account;
  std::string method;
  std::string path;
  std::string model;  // "-" when empty or null
  std::int64_t status = 0;
  std::int64_t ms = 0;
  bool stream = false;
  std::string req_body;  // the whole stored text, or its first 400 characters in a listing
  std::string resp_body;
  std::int64_t req_bytes = 0;
  std::int64_t resp_bytes = 0;
};

inline constexpr std::size_t kTracePreviewChars = 400;

// The newest `limit` traces, newest first, with bodies cut to previews.
std::vector<TraceRecord> list_traces(Store& st, std::int64_t limit = 50);
std::optional<TraceRecord> get_trace(Store& st, std::int64_t id);
void clear_traces(Store& st);

}  // namespace cvg::store
