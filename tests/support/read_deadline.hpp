// A time limit on a test's blocking reads from one socket.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace cvg::testing {

// Until it goes out of scope, a socket's blocking reads are bounded: once
// `seconds` have passed the socket is shut down, so a read still waiting
// returns (end of stream or an error) and the test fails on what it got
// instead of hanging until ctest's time-out. Declare it right after the
// socket, so that it ends before the socket is closed.
class ReadDeadline {
 public:
  template <class Socket>
  explicit ReadDeadline(Socket& s, double seconds = 30.0) : ReadDeadline(static_cast<int>(s.native_handle()), seconds) {}
  ReadDeadline(int fd, double seconds) : watch_([this, fd, seconds] {
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return done_; })) return;
    expired_ = true;
    ::shutdown(fd, SHUT_RDWR);
  }) {}
  ~ReadDeadline() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    watch_.join();
  }
  // Whether the time ran out (and the socket was shut down).
  bool expired() {
    std::lock_guard lock(mu_);
    return expired_;
  }
  ReadDeadline(const ReadDeadline&) = delete;
  ReadDeadline& operator=(const ReadDeadline&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool expired_ = false;
  std::thread watch_;  // last: starts once the members it uses exist
};

}  // namespace cvg::testing
