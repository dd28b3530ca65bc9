// Operations on the request_traces table.
#include "store/traces.hpp"

#include "core/text.hpp"

#include <algorithm>

namespace cvg::store {

ClippedBody clip_body(const std::optional<std::string>& body, std::int64_t max_bytes) {
  if (!body || body->empty()) return {};
  ClippedBody out;
  out.bytes = static_cast<std::int64_t>(body->size());
  // The budget is counted in characters, so a clipped multi-byte body may keep
  // more bytes than the limit; a negative limit clips nothing, like zero.
  if (max_bytes > 0 && out.bytes > max_bytes) {
    out.text = std::string(text::head_chars(*body, static_cast<std::size_t>(max_bytes)));
    out.text.append("\n… [truncated, ").append(std::to_string(out.bytes)).append(" bytes total]");
  } else {
    out.text = *body;
  }
  return out;
}

void record_trace(Store& st, const TraceInput& in) { record_traces(st, std::span<const TraceInput>(&in, 1)); }

ClippedTraceBodies clip_trace_bodies(std::span<const TraceInput> traces) {
  ClippedTraceBodies bodies;
  bodies.reserve(traces.size());
  for (const auto& in : traces) bodies.emplace_back(clip_body(in.req_body, in.max_bytes), clip_body(in.resp_body, in.max_bytes));
  return bodies;
}

void record_traces(Store& st, std::span<const TraceInput> traces) {
  if (traces.empty()) return;
  const ClippedTraceBodies bodies = clip_trace_bodies(traces);
  st.transaction([&](Db& db) { insert_traces(db, traces, bodies); });
}

void insert_traces(Db& db, std::span<const TraceInput> traces, const ClippedTraceBodies& bodies) {
  if (traces.empty()) return;
  auto insert = db.prepare(
      "INSERT INTO request_traces (ts, account_id, method, path, model, status, ms, stream, "
      "req_body, resp_body, req_bytes, resp_bytes) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  auto prune = db.prepare("DELETE FROM request_traces WHERE id <= (SELECT MAX(id) FROM request_traces) - ?");
  std::int64_t keep = 0;
  for (std::size_t i = 0; i < traces.size(); ++i) {
    const auto& in = traces[i];
    const auto& [req, resp] = bodies[i];
    insert.bind(1, in.ts)
        .bind(2, in.account_id)
        .bind(3, in.method)
        .bind(4, in.path)
        .bind(5, in.model)
        .bind(6, in.status)
        .bind(7, in.ms)
        .bind(8, in.stream ? 1 : 0)
        .bind(9, req.text)
        .bind(10, resp.text)
        .bind(11, req.bytes)
        .bind(12, resp.bytes)
        .run();
    insert.reset();
    if (in.keep > 0) keep = keep > 0 ? std::min(keep, in.keep) : in.keep;
  }
  // The ring is cut once per batch, after its last row. The rows of a batch
  // share one limit (it is one setting), so the same rows go as when it is cut
  // after each row; should limits differ, the smallest applies to the batch.
  if (keep > 0) prune.bind(1, keep).run();
}

namespace {

constexpr const char* kTraceColumns =
    "SELECT id, ts, account_id, method, path, model, status, ms, stream, req_body, resp_body, "
    "req_bytes, resp_bytes FROM request_traces ";

TraceRecord read_row(const Stmt& q, bool preview) {
  auto body = [&](int col) {
    std::string t = q.text(col);
    return preview ? std::string(text::head_chars(t, kTracePreviewChars)) : t;
  };
  TraceRecord r;
  r.id = q.integer(0);
  r.ts = q.integer(1);
  r.account = q.text(2);
  r.method = q.text(3);
  r.path = q.text(4);
  std::string model = q.text(5);
  r.model = model.empty() ? std::string(1, '-') : std::move(model);
  r.status = q.integer(6);
  r.ms = q.integer(7);
  r.stream = q.integer(8) != 0;
  r.req_body = body(9);
  r.resp_body = body(10);
  r.req_bytes = q.integer(11);
  r.resp_bytes = q.integer(12);
  return r;
}

}  // namespace

std::vector<TraceRecord> list_traces(Store& st, std::int64_t limit) {
  return st.read([&](Db& db) {
    auto q = db.prepare(std::string(kTraceColumns) + "ORDER BY id DESC LIMIT ?");
    q.bind(1, limit);
    std::vector<TraceRecord> out;
    while (q.step()) out.push_back(read_row(q, true));
    return out;
  });
}

std::optional<TraceRecord> get_trace(Store& st, std::int64_t id) {
  return st.read([&](Db& db) -> std::optional<TraceRecord> {
    auto q = db.prepare(std::string(kTraceColumns) + "WHERE id = ?");
    q.bind(1, id);
    if (!q.step()) return std::nullopt;
    return read_row(q, false);
  });
}

void clear_traces(Store& st) {
  st.transaction([](Db& db) { db.prepare("DELETE FROM request_traces").run(); });
}

}  // namespace cvg::store
