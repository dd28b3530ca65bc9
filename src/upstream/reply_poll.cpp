#include "upstream/reply_poll.hpp"

#include "upstream/adapter.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <limits>
#include <memory>

namespace cvg::upstream {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr double kFirstPause = 0.4;

// A poll running as a task of its own holds the adapter and owns its arguments.
awaitable<ThreadSnapshot> read_thread(std::shared_ptr<UpstreamAdapter> adapter, std::string thread_id) {
  co_return co_await adapter->get_thread(thread_id);
}

}  // namespace

ReplyPoll::ReplyPoll(std::shared_ptr<UpstreamAdapter> adapter, std::string thread_id, PollPace pace,
                     net::Latch* stop)
    : ReplyPoll(*adapter, std::move(thread_id), pace) {
  owner_ = std::move(adapter);
  stop_ = stop;
}

ReplyPoll::ReplyPoll(UpstreamAdapter& adapter, std::string thread_id, PollPace pace)
    : adapter_(adapter),
      thread_id_(std::move(thread_id)),
      pace_(pace),
      stop_(nullptr),
      deadline_(adapter.monotonic_now() + pace.timeout),
      last_output_(adapter.monotonic_now()),
      pause_(pace.ramp ? std::min(kFirstPause, pace.interval) : pace.interval) {}

double ReplyPoll::now() const { return adapter_.monotonic_now(); }

double ReplyPoll::seconds_to_heartbeat() const {
  if (pace_.heartbeat <= 0) return std::numeric_limits<double>::infinity();
  return last_output_ + pace_.heartbeat - now();
}

void ReplyPoll::mark_output() { last_output_ = now(); }

awaitable<void> ReplyPoll::wait(double seconds, net::Latch* done) {
  if ((done && done->is_set()) || stopped()) co_return;
  auto pause = adapter_.sleep_for(seconds);
  net::Latch* a = done ? done : stop_;
  net::Latch* b = done ? stop_ : nullptr;
  if (a && b) {
    co_await (std::move(pause) || a->wait() || b->wait());
  } else if (a) {
    co_await (std::move(pause) || a->wait());
  } else {
    co_await std::move(pause);
  }
  co_await net::throw_if_cancelled();
}

awaitable<PollStep> ReplyPoll::next() {
  for (;;) {
    if (stopped()) co_return PollStep{PollStep::Kind::stopped, {}};
    if (past_deadline_) co_return PollStep{PollStep::Kind::timed_out, {}};
    if (heartbeat_due()) {
      mark_output();
      co_return PollStep{PollStep::Kind::heartbeat, {}};
    }
    if (pausing_) {
      const double left = next_poll_at_ - now();
      if (left > 0) {
        co_await wait(std::min(left, seconds_to_heartbeat()), nullptr);
        continue;
      }
      pausing_ = false;
    }
    if (auto step = co_await poll()) co_return std::move(*step);
  }
}

awaitable<std::optional<PollStep>> ReplyPoll::poll() {
  if (!owner_ || (pace_.heartbeat <= 0 && !stop_)) {
    // Nothing to watch meanwhile: the poll runs inline.
    std::exception_ptr failure;
    ThreadSnapshot snapshot;
    try {
      snapshot = co_await adapter_.get_thread(thread_id_);
    } catch (...) {
      failure = std::current_exception();
    }
    co_return polled(failure, std::move(snapshot));
  }
  if (!running_) {
    const auto ex = co_await asio::this_coro::executor;
    running_.emplace(ex, read_thread(owner_, thread_id_));
    // Let the task take its first steps before the race below, so a poll
    // that answers at once is read without waiting on the clock.
    co_await asio::post(ex, asio::use_awaitable);
  }
  if (!running_->done()) {
    co_await wait(seconds_to_heartbeat(), &running_->latch());
    if (!running_->done()) co_return std::nullopt;
  }
  std::exception_ptr failure;
  ThreadSnapshot snapshot;
  try {
    snapshot = running_->take();
  } catch (...) {
    failure = std::current_exception();
  }
  running_.reset();
  co_return polled(failure, std::move(snapshot));
}

PollStep ReplyPoll::polled(std::exception_ptr failure, ThreadSnapshot snapshot) {
  if (failure && (net::is_aborted(failure) || !adapter_.is_transient(failure))) std::rethrow_exception(failure);
  pausing_ = true;
  next_poll_at_ = now() + pause_;
  pause_ = std::min(1.5 * pause_, pace_.interval);
  past_deadline_ = now() > deadline_;
  if (failure) return PollStep{PollStep::Kind::skipped, {}};
  still_working_ = snapshot.running;
  return PollStep{PollStep::Kind::snapshot, std::move(snapshot)};
}

awaitable<Polled> next_step(ReplyPoll& poll) {
  Polled out;
  try {
    out.step = co_await poll.next();
  } catch (...) {
    out.failure = std::current_exception();
  }
  if (out.failure && net::is_aborted(out.failure)) std::rethrow_exception(out.failure);
  if (out.failure) co_await net::throw_if_cancelled();
  co_return out;
}

}  // namespace cvg::upstream
