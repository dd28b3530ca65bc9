#include "store/recent_requests.hpp"

namespace cvg::store {

void insert_recent_requests(Db& db, std::span<const RecentRequest> rows) {
  if (rows.empty()) return;
  auto ins = db.prepare(
      "INSERT INTO recent_requests (ts, method, path, status, account, model, ms, pid) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  for (const auto& r : rows) {
    ins.bind(1, r.ts).bind(2, r.method).bind(3, r.path).bind(4, r.status);
    ins.bind(5, r.account).bind(6, r.model).bind(7, r.ms).bind(8, r.pid);
    ins.run();
    ins.reset();
  }
  // The ids only grow, so the newest rows are the highest ids: one range
  // delete on the rowid keeps the table at its bound.
  db.prepare("DELETE FROM recent_requests WHERE id <= (SELECT max(id) FROM recent_requests) - ?")
      .bind(1, kRecentRequests)
      .run();
}

void record_recent_requests(Store& st, std::span<const RecentRequest> rows) {
  st.transaction([&](Db& db) { insert_recent_requests(db, rows); });
}

std::vector<RecentRequest> list_recent_requests(Store& st, std::size_t limit) {
  return st.read([&](Db& db) {
    auto q = db.prepare(
        "SELECT ts, method, path, status, account, model, ms, pid FROM recent_requests ORDER BY id DESC LIMIT ?");
    q.bind(1, static_cast<std::int64_t>(limit));
    std::vector<RecentRequest> out;
    while (q.step()) {
      out.push_back(RecentRequest{q.integer(0), q.text(1), q.text(2), q.integer(3), q.text(4), q.text(5),
                                  q.integer(6), q.integer(7)});
    }
    return out;
  });
}

}  // namespace cvg::store
