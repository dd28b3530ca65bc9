// Usage rows and traces queued by the request log and written in batches: all
// that finished during one turn of the event loop goes into one transaction,
// written right after that turn. Under load this turns many small
// commits into a few larger ones; when idle a record is written at once.
#pragma once

#include "store/traces.hpp"
#include "store/usage.hpp"

#include <boost/asio/any_io_executor.hpp>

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

  // Writes the queue once the current handler on that loop is done.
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
};

}  // namespace cvg::app::admin
