// Event-loop primitives for work that outlives a wait: one-shot latches,
// tasks a coroutine waits for in slices, detached runs that finish whatever
// their caller does, and a wait on a timer or a latch.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <list>
#include <memory>
#include <optional>

namespace cvg::net {

namespace asio = boost::asio;

// A flag that can be set once and awaited. Waiters wake at once when it is
// set; each waits on a timer of its own executor, so a signal made by one
// request can be awaited by any coroutine. Touched only from the event loop.
class Latch {
 public:
  Latch() = default;
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;
  void set();
  bool is_set() const { return set_; }
  // Completes when the flag is set (or the wait itself is cancelled); never throws.
  asio::awaitable<void> wait();

 private:
  bool set_ = false;
  std::list<asio::steady_timer*> waiters_;
};

// Work running as a task of its own on the loop, so that its owner can send
// heartbeats and watch a cancellation signal while it runs. The work is
// cancelled when the Task is destroyed before it finished.
template <class T>
class Task {
 public:
  Task(asio::any_io_executor ex, asio::awaitable<T> work) : state_(std::make_shared<State>()) {
    auto st = state_;
    asio::co_spawn(ex, std::move(work),
                   asio::bind_cancellation_slot(st->cancel.slot(), [st](std::exception_ptr e, T value) {
                     if (e) {
                       st->error = e;
                     } else {
                       st->value.emplace(std::move(value));
                     }
                     st->done.set();
                   }));
  }
  ~Task() { cancel(); }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  void cancel() {
    if (state_ && !state_->done.is_set()) state_->cancel.emit(asio::cancellation_type::terminal);
  }
  bool done() const { return state_->done.is_set(); }
  Latch& latch() { return state_->done; }
  // The result; rethrows the work's failure.
  T take() {
    if (state_->error) std::rethrow_exception(state_->error);
    return std::move(*state_->value);
  }

 private:
  struct State {
    Latch done;
    std::optional<T> value;
    std::exception_ptr error;
    asio::cancellation_signal cancel;
  };
  std::shared_ptr<State> state_;
};

// Runs `work` to its end as a task of its own and returns its result. A
// caller that is cancelled meanwhile (its client went away) stops waiting,
// with operation_aborted, but never stops the work: a platform call that may
// have been delivered is never abandoned mid-flight, and the work records its
// own outcome.
template <class T>
struct DetachedRun {
  Latch done;
  std::optional<T> value;
  std::exception_ptr error;
};

template <class T>
asio::awaitable<T> run_detached(asio::awaitable<T> work) {
  auto st = std::make_shared<DetachedRun<T>>();
  // The executor is taken in a statement of its own: g++ 12 miscompiles a
  // co_await inside the argument list of this call.
  const auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, std::move(work), [st](std::exception_ptr e, T value) {
    if (e) {
      st->error = e;
    } else {
      st->value.emplace(std::move(value));
    }
    st->done.set();
  });
  co_await st->done.wait();
  if (!st->done.is_set()) throw boost::system::system_error(asio::error::operation_aborted);
  if (st->error) std::rethrow_exception(st->error);
  co_return std::move(*st->value);
}

// Waits until `seconds` have passed or one of the latches given is set.
// Throws operation_aborted when the awaiting coroutine was cancelled (the
// client went away).
asio::awaitable<void> wait_any(double seconds, Latch* a, Latch* b = nullptr);

// Whether the failure is operation_aborted: the awaiting coroutine was
// cancelled (its client went away), not a failure of the work.
bool is_aborted(const std::exception_ptr& failure);

// Throws operation_aborted when the current coroutine has been cancelled.
asio::awaitable<void> throw_if_cancelled();

}  // namespace cvg::net
