#include "app/admin/log_writer.hpp"

#include "app/admin/state.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <iterator>

namespace cvg::app::admin {

void LogWriter::schedule(const boost::asio::any_io_executor& ex) {
  if (scheduled_ && queued() < kMaxQueued) return;
  const auto now = std::chrono::steady_clock::now();
  const bool wait = !scheduled_ && last_batch_ && now - *last_batch_ < spacing_;
  const auto due = wait ? *last_batch_ + spacing_ : now;
  scheduled_ = true;
  auto write = [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->hand_on();
  };
  if (!wait) {
    boost::asio::post(ex, write);
    return;
  }
  // The timer belongs to its own handler, so nothing here outlives the loop.
  auto timer = std::make_shared<boost::asio::steady_timer>(ex, due);
  timer_ = timer;
  timer->async_wait([timer, write](const boost::system::error_code& ec) {
    if (!ec) write();
  });
}

namespace {

// Runs fn(db) inside a savepoint of the open transaction: its changes are kept
// when it returns and undone, alone, when it throws (which is swallowed) —
// except a conflict with another gateway on PostgreSQL, for which the whole
// batch runs again.
template <class F>
void in_savepoint(store::Db& db, F&& fn) {
  auto undo = [&db]() noexcept {
    try {
      db.prepare("ROLLBACK TO log_batch").run();
      db.prepare("RELEASE log_batch").run();
    } catch (...) {
    }
  };
  db.prepare("SAVEPOINT log_batch").run();
  try {
    fn(db);
    db.prepare("RELEASE log_batch").run();
  } catch (const store::StoreError& e) {
    if (store::is_retryable(e.sqlstate())) throw;
    undo();
  } catch (...) {
    undo();
  }
}

// One transaction (one commit) for the whole batch; each table in a savepoint
// of its own, so a failing trace batch keeps the usage rows and the other way round.
void write_batch(store::Store& st, const std::vector<store::UsageRow>& usage,
                 const std::vector<store::TraceInput>& traces,
                 const std::vector<store::RecentRequest>& recent) noexcept {
  if (usage.empty() && traces.empty() && recent.empty()) return;
  try {
    const store::ClippedTraceBodies bodies = store::clip_trace_bodies(traces);
    st.batch_transaction([&](store::Db& db) {
      if (!usage.empty()) in_savepoint(db, [&](store::Db& d) { store::insert_usage_rows(d, usage); });
      if (!traces.empty()) in_savepoint(db, [&](store::Db& d) { store::insert_traces(d, traces, bodies); });
      if (!recent.empty()) in_savepoint(db, [&](store::Db& d) { store::insert_recent_requests(d, recent); });
    });
  } catch (...) {
  }
}

}  // namespace

LogWriter::~LogWriter() {
  flush();
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void LogWriter::hand_on() {
  // A batch waiting for the spacing goes with this one: its timer has nothing left to do.
  if (auto timer = timer_.lock()) timer->cancel();
  timer_.reset();
  scheduled_ = false;
  last_batch_ = std::chrono::steady_clock::now();
  if (queued() == 0) return;
  Batch batch;
  batch.usage.swap(usage_);
  batch.traces.swap(traces_);
  batch.recent.swap(recent_);
  // The next batch is likely about as long: room for it now, not by doubling.
  usage_.reserve(batch.usage.size());
  traces_.reserve(batch.traces.size());
  recent_.reserve(batch.recent.size());
  {
    std::lock_guard lock(mu_);
    pending_.push_back(std::move(batch));
    ++handed_;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  wake_.notify_one();
}

void LogWriter::flush() noexcept {
  try {
    hand_on();
    std::unique_lock lock(mu_);
    written_.wait(lock, [this] { return pending_.empty() && !writing_; });
  } catch (...) {
  }
}

boost::asio::awaitable<void> LogWriter::flush_async() {
  hand_on();
  auto ex = co_await boost::asio::this_coro::executor;
  auto wait = [this, ex](auto handler) {
    // The handler is move-only; the writing thread posts it back to the loop.
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    when_written([ex, h] { boost::asio::post(ex, std::move(*h)); });
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(wait, boost::asio::use_awaitable);
}

void LogWriter::when_written(std::function<void()> done) {
  {
    std::lock_guard lock(mu_);
    if (written_upto_ < handed_) {
      waiters_.emplace_back(handed_, std::move(done));
      return;
    }
  }
  done();
}

void LogWriter::run() {
  std::unique_lock lock(mu_);
  while (true) {
    wake_.wait(lock, [this] { return stop_ || !pending_.empty(); });
    if (pending_.empty()) break;  // stopping, and all is written
    // Batches that piled up while the last was written go in one transaction.
    Batch all = std::move(pending_.front());
    pending_.pop_front();
    for (auto& more : pending_) {
      std::move(more.usage.begin(), more.usage.end(), std::back_inserter(all.usage));
      std::move(more.traces.begin(), more.traces.end(), std::back_inserter(all.traces));
      std::move(more.recent.begin(), more.recent.end(), std::back_inserter(all.recent));
    }
    pending_.clear();
    const std::uint64_t upto = handed_;
    writing_ = true;
    lock.unlock();
    if (on_write_) on_write_();
    write_batch(store_, all.usage, all.traces, all.recent);
    all = Batch{};
    lock.lock();
    writing_ = false;
    written_upto_ = upto;
    std::vector<std::function<void()>> done;
    std::erase_if(waiters_, [&](auto& w) {
      if (w.first > upto) return false;
      done.push_back(std::move(w.second));
      return true;
    });
    written_.notify_all();
    lock.unlock();
    for (auto& d : done) d();
    lock.lock();
  }
}

void AdminState::flush_log() const {
  if (log_writer) log_writer->flush();
}

boost::asio::awaitable<void> AdminState::log_flushed() const {
  if (log_writer) co_await log_writer->flush_async();
}

}  // namespace cvg::app::admin
