// In-memory admin state of one gateway process: the request ring, the start
// time, the session-capture state and the web UI mount record. Never persisted.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace cvg::app::admin {

// One logged /v1 request.
struct LogEntry {
  std::int64_t ts = 0;
  std::string method;
  std::string path;
  unsigned status = 0;
  std::string account = "-";
  std::string model = "-";
  std::int64_t ms = 0;
};

// Newest first; adding to a full ring drops the oldest entry. Touched only
// on the event loop, so it needs no lock.
class RequestRing {
 public:
  explicit RequestRing(std::size_t capacity = 300) : capacity_(capacity) {}
  void push(LogEntry e) {
    entries_.push_front(std::move(e));
    while (entries_.size() > capacity_) entries_.pop_back();
  }
  const std::deque<LogEntry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  std::size_t capacity() const { return capacity_; }

 private:
  std::size_t capacity_;
  std::deque<LogEntry> entries_;
};

// The browser session capture's progress: idle, running, done or error.
struct CaptureState {
  std::string status = "idle";
  std::string message;
};

// The capture state as the capture worker shares it. The worker is detached
// and may outlive the gateway; `abandoned` tells it to stop waiting.
struct CaptureCell {
  std::mutex mu;
  CaptureState state;
  std::atomic<bool> abandoned{false};
};

// Where the admin web UI is served from, when a build was found.
struct UiMount {
  bool mounted = false;
  std::optional<std::string> dir;
  std::optional<std::string> source;  // "env" or "auto"
};

class LogWriter;

struct AdminState {
  RequestRing ring{300};
  // The request log's batch writer of usage rows and traces (set when the
  // request log is installed). Before reading either table: co_await
  // log_flushed() on the event loop, flush_log() off it.
  std::shared_ptr<LogWriter> log_writer;
  void flush_log() const;
  boost::asio::awaitable<void> log_flushed() const;
  double started = 0.0;  // Unix time with fraction, at installation
  UiMount ui_static;
  // The admin UI folder the pages and their assets are read from.
  std::string pages_dir;

  AdminState() = default;
  ~AdminState() { capture_->abandoned = true; }
  AdminState(const AdminState&) = delete;
  AdminState& operator=(const AdminState&) = delete;

  // The capture worker replaces the whole record from its own thread.
  CaptureState capture() const {
    std::lock_guard lock(capture_->mu);
    return capture_->state;
  }
  void set_capture(CaptureState c) {
    std::lock_guard lock(capture_->mu);
    capture_->state = std::move(c);
  }
  // Replaces the record by `running` unless a capture is running already
  // (false then): one step, so that at most one capture runs at a time.
  bool begin_capture(CaptureState running) {
    std::lock_guard lock(capture_->mu);
    if (capture_->state.status == "running") return false;
    capture_->state = std::move(running);
    return true;
  }
  std::shared_ptr<CaptureCell> capture_cell() const { return capture_; }

 private:
  std::shared_ptr<CaptureCell> capture_ = std::make_shared<CaptureCell>();
};

}  // namespace cvg::app::admin
