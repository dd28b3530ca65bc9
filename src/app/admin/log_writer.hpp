// Usage rows and traces queued by the request log and written in batches (group
// commit): when the last write is older than kSpacing, what is queued is written
// right after the current turn of the event loop, so an idle gateway writes a
// record at once; otherwise the batch waits until kSpacing after the last write.
// Under load this turns many small commits into one per kSpacing, each costing
// about the same as a commit of one row. Whoever reads usage or traces in this
// process calls flush() first, so it sees every answered request.
#pragma once

#include "store/traces.hpp"
#include "store/usage.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

namespace cvg::app::admin {

class LogWriter : public std::enable_shared_from_this<LogWriter> {
 public:
  explicit LogWriter(store::Store& st) : store_(st) {}
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;
  // Whatever is still queued is written before the writer goes.
  ~LogWriter() { flush(); }

  void add(store::UsageRow row) { usage_.push_back(std::move(row)); }
  void add(store::TraceInput trace) { traces_.push_back(std::move(trace)); }

  // Least time between two batch commits.
  static constexpr std::chrono::milliseconds kSpacing{4};
  // A queue this long is written after the current turn whatever the spacing.
  static constexpr std::size_t kMaxQueued = 1024;

  // Writes the queue on that loop: after the current turn, or when the spacing
  // since the last write has passed.
  void schedule(const boost::asio::any_io_executor& ex);
  // Writes the queue now. Store failures are swallowed: a lost batch never
  // reaches a client.
  void flush() noexcept;

  std::size_t queued() const { return usage_.size() + traces_.size(); }

 private:
  store::Store& store_;
  std::vector<store::UsageRow> usage_;
  std::vector<store::TraceInput> traces_;
  bool scheduled_ = false;
  std::chrono::steady_clock::time_point last_write_{};
};

}  // namespace cvg::app::admin
