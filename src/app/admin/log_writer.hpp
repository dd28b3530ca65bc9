// Usage rows, traces and recent-requests entries queued by the request log and
// written in batches (group
// commit): when the last batch is older than kSpacing, what is queued is handed
// on right after the current turn of the event loop, so an idle gateway writes
// a record at once; otherwise the batch waits until kSpacing after the last.
// Under load this turns many small commits into one per kSpacing, each costing
// about the same as a commit of one row. The inserts and the commit run on a
// thread of the writer's own, so the event loop goes on serving meanwhile.
// Several processes on one file (`--workers N`) take turns for their batches
// (Store::batch_transaction), so a batch meeting another worker's waits for it
// without holding the store, which that worker's event loop needs.
// Whoever reads usage or traces in this process waits for a flush first
// (co_await flush_async() on the loop, flush() elsewhere), so it sees every
// answered request.
#pragma once

#include "store/recent_requests.hpp"
#include "store/traces.hpp"
#include "store/usage.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace cvg::app::admin {

class LogWriter : public std::enable_shared_from_this<LogWriter> {
 public:
  // `spacing` is the least time between two batch commits (kSpacing unless a
  // test sets its own).
  explicit LogWriter(store::Store& st, std::chrono::steady_clock::duration spacing = kSpacing)
      : store_(st), spacing_(spacing) {}
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;
  // Whatever is still queued is written before the writer goes.
  ~LogWriter();

  void add(store::UsageRow row) { usage_.push_back(std::move(row)); }
  void add(store::TraceInput trace) { traces_.push_back(std::move(trace)); }
  void add(store::RecentRequest entry) { recent_.push_back(std::move(entry)); }

  // Least time between two batch commits by default.
  static constexpr std::chrono::milliseconds kSpacing{4};
  // A queue this long is written after the current turn whatever the spacing.
  static constexpr std::size_t kMaxQueued = 1024;

  // Hands the queue on from that loop: after the current turn, or when the
  // spacing since the last batch has passed.
  void schedule(const boost::asio::any_io_executor& ex);
  // Hands the queue on now (a batch waiting for the spacing goes at once)
  // without waiting for the write.
  void hand_on();
  // Hands the queue on now and blocks until every batch handed on is
  // written: for callers off the event loop (tests, the destructor).
  // Store failures are swallowed: a lost batch never reaches a client.
  void flush() noexcept;
  // The same for a coroutine on the loop: hands the queue on and resumes, on
  // the loop, once the writing thread has written every batch handed on so
  // far. The loop serves others meanwhile.
  boost::asio::awaitable<void> flush_async();

  // Called on the writing thread right before each batch is written (tests).
  void on_write(std::function<void()> hook) { on_write_ = std::move(hook); }

  // Records queued and not yet handed on.
  std::size_t queued() const { return usage_.size() + traces_.size() + recent_.size(); }

 private:
  struct Batch {
    std::vector<store::UsageRow> usage;
    std::vector<store::TraceInput> traces;
    std::vector<store::RecentRequest> recent;
  };
  // Calls `done` on the writing thread once every batch handed on so far is
  // written; at once, on the caller's thread, when that is so already.
  void when_written(std::function<void()> done);
  void run();

  store::Store& store_;
  const std::chrono::steady_clock::duration spacing_;
  // The loop's side.
  std::vector<store::UsageRow> usage_;
  std::vector<store::TraceInput> traces_;
  std::vector<store::RecentRequest> recent_;
  bool scheduled_ = false;
  // The timer of a batch waiting for the spacing; owned by its own handler.
  std::weak_ptr<boost::asio::steady_timer> timer_;
  // When the last batch was handed on; none yet: the first batch goes at once.
  std::optional<std::chrono::steady_clock::time_point> last_batch_;
  // The writing thread's side, under mu_.
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable written_;
  std::deque<Batch> pending_;
  // Batches handed on, and how many of them are written: a waiter waits for
  // the count handed on when it asked.
  std::uint64_t handed_ = 0;
  std::uint64_t written_upto_ = 0;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> waiters_;
  std::function<void()> on_write_;
  bool writing_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace cvg::app::admin
