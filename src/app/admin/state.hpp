// Admin state of one gateway process: the start time, the web UI mount record,
// the request log's writer and the session-capture cell. The recent-requests
// ring and the capture state itself live in the store (recent_requests.hpp,
// capture_state.hpp), so every process on one database shows the same.
#pragma once

#include "store/store.hpp"
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace cvg::app::admin {

// The browser session capture's progress: idle, running, done or error.
struct CaptureState {
  std::string status = "idle";
  std::string message;
};

// The capture state as the capture worker shares it. The worker is detached
// and may outlive the gateway; `abandoned` tells it to stop waiting. Once
// `store` is set (by the capture routes) the state is kept there for every
// process on the database; the gateway clears it, under `mu`, before the
// store goes.
struct CaptureCell {
  std::mutex mu;
  CaptureState state;
  std::atomic<bool> abandoned{false};
  store::Store* store = nullptr;
  CaptureState get();
  // Store failures are swallowed: the worker runs on with the state it has.
  void set(CaptureState c) noexcept;
  bool begin(CaptureState running);
};

// Where the admin web UI is served from, when a build was found.
struct UiMount {
  bool mounted = false;
  std::optional<std::string> dir;
  std::optional<std::string> source;  // "env" or "auto"
};

class LogWriter;

struct AdminState {
  // The request log's batch writer of usage rows, traces and the
  // recent-requests ring (set when the request log is installed). Before
  // reading them: co_await log_flushed() on the event loop, flush_log() off it.
  std::shared_ptr<LogWriter> log_writer;
  void flush_log() const;
  boost::asio::awaitable<void> log_flushed() const;
  double started = 0.0;  // Unix time with fraction, at installation
  UiMount ui_static;
  // The admin UI folder the pages and their assets are read from.
  std::string pages_dir;

  AdminState() = default;
  ~AdminState() {
    std::lock_guard lock(capture_->mu);
    capture_->abandoned = true;
    capture_->store = nullptr;
  }
  AdminState(const AdminState&) = delete;
  AdminState& operator=(const AdminState&) = delete;

  // The capture worker replaces the whole record from its own thread.
  CaptureState capture() const { return capture_->get(); }
  void set_capture(CaptureState c) { capture_->set(std::move(c)); }
  // Replaces the record by `running` unless a capture is running already
  // (false then): one step, so that at most one capture runs at a time.
  bool begin_capture(CaptureState running) { return capture_->begin(std::move(running)); }
  // Keeps the capture state in the store from now on (see CaptureCell).
  void share_capture_through(store::Store& st);
  std::shared_ptr<CaptureCell> capture_cell() const { return capture_; }

 private:
  std::shared_ptr<CaptureCell> capture_ = std::make_shared<CaptureCell>();
};

}  // namespace cvg::app::admin
