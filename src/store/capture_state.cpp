#include "store/capture_state.hpp"

#include "core/clock.hpp"

#include <signal.h>

#include <cerrno>

namespace cvg::store {

namespace {

bool process_alive(std::int64_t pid) {
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

CaptureRecord stored(Db& db) {
  auto q = db.prepare("SELECT status, message, pid FROM capture_state WHERE id = 1");
  CaptureRecord r;
  if (q.step()) r = CaptureRecord{q.text(0), q.text(1), q.integer(2)};
  if (r.status == "running" && !process_alive(r.pid)) r = CaptureRecord{};
  return r;
}

void store_record(Db& db, const CaptureRecord& r) {
  db.prepare(
        "INSERT INTO capture_state (id, status, message, pid, updated_ts) VALUES (1, ?, ?, ?, ?) "
        "ON CONFLICT (id) DO UPDATE SET status = excluded.status, message = excluded.message, "
        "pid = excluded.pid, updated_ts = excluded.updated_ts")
      .bind(1, r.status)
      .bind(2, r.message)
      .bind(3, r.pid)
      .bind(4, clock::unix_now())
      .run();
}

}  // namespace

CaptureRecord read_capture(Store& st) {
  return st.read([](Db& db) { return stored(db); });
}

void write_capture(Store& st, const CaptureRecord& record) {
  st.transaction([&](Db& db) { store_record(db, record); });
}

bool begin_capture(Store& st, const CaptureRecord& running) {
  return st.transaction([&](Db& db) {
    if (stored(db).status == "running") return false;
    store_record(db, running);
    return true;
  });
}

void clear_capture_of(Store& st, std::int64_t pid) {
  st.transaction([&](Db& db) {
    db.prepare("UPDATE capture_state SET status = 'idle', message = '' WHERE id = 1 AND pid = ?").bind(1, pid).run();
  });
}

}  // namespace cvg::store
