// One piece of work that every caller needing it at the same moment shares:
// the first caller (the leader) does it, the others wait for its outcome
// instead of doing it again. Used for the MCP handshake and the agent-list
// fetch, where a second copy would break the session or waste a call, and for
// the token refresh, where it would spend a refresh token twice.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <optional>
#include <utility>

namespace cvg::upstream {

template <class T>
class SharedFlight {
 public:
  explicit SharedFlight(const boost::asio::any_io_executor& ex)
      : signal_(ex, boost::asio::steady_timer::time_point::max()) {}
  SharedFlight(const SharedFlight&) = delete;
  SharedFlight& operator=(const SharedFlight&) = delete;

  // The leader runs the work and keeps its outcome for the waiters. A leader
  // that is cancelled leaves no outcome: its waiters then start over.
  boost::asio::awaitable<T> lead(boost::asio::awaitable<T> work) {
    // Should the loop be destroyed mid-flight, the flight still counts as ended.
    struct Ended {
      SharedFlight* flight;
      ~Ended() { flight->done_ = true; }
    } ended{this};
    try {
      T value = co_await std::move(work);
      value_ = value;
      finish();
      co_return value;
    } catch (const boost::system::system_error& e) {
      if (e.code() != boost::asio::error::operation_aborted) error_ = std::current_exception();
      finish();
      throw;
    } catch (...) {
      error_ = std::current_exception();
      finish();
      throw;
    }
  }

  // The leader's value, or its failure rethrown; nullopt when the leader was
  // cancelled before the work ended. A cancelled waiter ends with
  // operation_aborted and leaves the flight running.
  boost::asio::awaitable<std::optional<T>> wait() {
    if (!done_) {
      auto [ec] = co_await signal_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      (void)ec;
      if (!done_) throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    if (error_) std::rethrow_exception(error_);
    co_return value_;
  }

  bool done() const { return done_; }

 private:
  void finish() {
    done_ = true;
    signal_.cancel();
  }

  boost::asio::steady_timer signal_;  // cancelled when the work has ended
  bool done_ = false;
  std::optional<T> value_;
  std::exception_ptr error_;
};

}  // namespace cvg::upstream
