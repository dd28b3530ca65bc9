#include "app/admin/log_writer.hpp"

#include <boost/asio/post.hpp>

namespace cvg::app::admin {

void LogWriter::schedule(const boost::asio::any_io_executor& ex) {
  if (scheduled_) return;
  scheduled_ = true;
  boost::asio::post(ex, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->scheduled_ = false;
      self->flush();
    }
  });
}

namespace {

// Runs fn(db) inside a savepoint of the open transaction: its changes are kept
// when it returns and undone, alone, when it throws (which is swallowed).
template <class F>
void in_savepoint(store::Db& db, F&& fn) {
  db.prepare("SAVEPOINT log_batch").run();
  try {
    fn(db);
    db.prepare("RELEASE log_batch").run();
  } catch (...) {
    try {
      db.prepare("ROLLBACK TO log_batch").run();
      db.prepare("RELEASE log_batch").run();
    } catch (...) {
    }
  }
}

}  // namespace

void LogWriter::flush() noexcept {
  // One transaction (one commit) for the whole batch; each table in a savepoint
  // of its own, so a failing trace batch keeps the usage rows and the other way round.
  std::vector<store::UsageRow> usage;
  std::vector<store::TraceInput> traces;
  usage.swap(usage_);
  traces.swap(traces_);
  if (usage.empty() && traces.empty()) return;
  try {
    const store::ClippedTraceBodies bodies = store::clip_trace_bodies(traces);
    store_.transaction([&](store::Db& db) {
      in_savepoint(db, [&](store::Db& d) { store::insert_usage_rows(d, usage); });
      in_savepoint(db, [&](store::Db& d) { store::insert_traces(d, traces, bodies); });
    });
  } catch (...) {
  }
}

}  // namespace cvg::app::admin
