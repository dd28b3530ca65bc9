#include "app/admin/log_writer.hpp"

#include "app/admin/state.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace cvg::app::admin {

void LogWriter::schedule(const boost::asio::any_io_executor& ex) {
  if (scheduled_ && queued() < kMaxQueued) return;
  const auto due = last_write_ + kSpacing;
  const bool wait = !scheduled_ && due > std::chrono::steady_clock::now();
  scheduled_ = true;
  auto write = [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->flush();
  };
  if (!wait) {
    boost::asio::post(ex, write);
    return;
  }
  // The timer belongs to its own handler, so nothing here outlives the loop.
  auto timer = std::make_shared<boost::asio::steady_timer>(ex, due);
  timer->async_wait([timer, write](const boost::system::error_code& ec) {
    if (!ec) write();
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
  scheduled_ = false;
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
  last_write_ = std::chrono::steady_clock::now();
}

void AdminState::flush_log() const {
  if (log_writer) log_writer->flush();
}

}  // namespace cvg::app::admin
