// Operations on the usage table.
#include "store/usage.hpp"

#include <algorithm>

namespace cvg::store {

void record_usage(Store& st, const UsageRow& row) { record_usage_rows(st, std::span<const UsageRow>(&row, 1)); }

void record_usage_rows(Store& st, std::span<const UsageRow> rows) {
  // An empty batch returns before a transaction is opened.
  if (rows.empty()) return;
  st.transaction([&](Db& db) { insert_usage_rows(db, rows); });
}

void insert_usage_rows(Db& db, std::span<const UsageRow> rows) {
  if (rows.empty()) return;
  // One prepared statement serves the whole batch, so the SQL is parsed once.
  auto insert = db.prepare(
      "INSERT INTO usage (ts, model, agent_id, path, status, ms, in_tokens, out_tokens, account_id) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  for (const auto& row : rows) {
    insert.bind(1, row.ts)
        .bind(2, row.model)
        .bind(3, row.agent_id)
        .bind(4, row.path)
        .bind(5, row.status)
        .bind(6, row.ms)
        .bind(7, row.in_tokens)
        .bind(8, row.out_tokens)
        .bind(9, row.account_id)
        .run();
    // SQLite refuses new bindings on a statement that has been stepped until it is reset.
    insert.reset();
  }
}

UsageSummary usage_summary(Store& st, std::int64_t since) {
  struct Group {
    std::string model;
    std::int64_t requests, in_tokens, out_tokens, ms;
  };
  // The groups are copied out inside the read, so the arithmetic below runs without holding the
  // store.
  auto groups = st.read([&](Db& db) {
    auto q = db.prepare(
        "SELECT model, COUNT(*), COALESCE(SUM(in_tokens), 0), COALESCE(SUM(out_tokens), 0), "
        "COALESCE(SUM(ms), 0) FROM usage WHERE ts >= ? GROUP BY model ORDER BY COUNT(*) DESC");
    q.bind(1, since);
    std::vector<Group> out;
    while (q.step()) out.push_back({q.text(0), q.integer(1), q.integer(2), q.integer(3), q.integer(4)});
    return out;
  });

  UsageSummary s;
  std::int64_t total_ms = 0;
  for (const auto& g : groups) {
    ModelUsage m;
    m.model = g.model.empty() ? "-" : g.model;
    // Integer division drops the fraction: 3 requests taking 1000 ms in total give 333.
    m.figures = {g.requests, g.in_tokens, g.out_tokens, g.requests > 0 ? g.ms / g.requests : 0};
    s.by_model.push_back(std::move(m));
    s.totals.requests += g.requests;
    s.totals.in_tokens += g.in_tokens;
    s.totals.out_tokens += g.out_tokens;
    total_ms += g.ms;
  }
  // The overall average comes from the summed times, not from the models' averages: 1 request of
  // 100 ms and 3 requests totalling 900 ms give 1000 / 4 = 250, not (100 + 300) / 2 = 200.
  s.totals.avg_ms = s.totals.requests > 0 ? total_ms / s.totals.requests : 0;
  return s;
}

}  // namespace cvg::store
