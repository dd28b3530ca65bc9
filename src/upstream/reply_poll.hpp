// One poll source for every wait on a turn's reply.
//
// A reply poll reads the thread again and again: it paces the polls, skips a
// poll that failed in the adapter's transient way, keeps the turn's deadline
// and says when a heartbeat is due, all on the adapter's clock (which tests
// replace with virtual time). Its consumers (the blocking wait, the streamed
// chat, the Responses streams) read its steps and decide what each snapshot
// means for them.
#pragma once

#include "net/tasks.hpp"
#include "upstream/types.hpp"

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace cvg::upstream {

class UpstreamAdapter;

struct PollPace {
  double interval = 1.0;   // the longest pause between two polls
  double timeout = 600.0;  // counted from the poll's creation
  double heartbeat = 0.0;  // seconds without output before a heartbeat step; 0: none
  // The first pauses are shorter (0.4 s, growing by half each time up to the
  // interval), so a quick reply is seen soon.
  bool ramp = true;
};

struct PollStep {
  enum class Kind {
    snapshot,   // a poll answered: `snapshot` holds the thread
    skipped,    // a poll failed in the transient way and was skipped
    heartbeat,  // nothing went out for the heartbeat interval: send one now
    timed_out,  // the deadline passed after the last poll
    stopped,    // the stop latch was set
  };
  Kind kind = Kind::snapshot;
  ThreadSnapshot snapshot;
};

class ReplyPoll {
 public:
  // `stop`, when given, ends any pause or poll in progress at once. With
  // heartbeats or a stop latch each poll runs as a task of its own, which
  // holds the adapter.
  ReplyPoll(std::shared_ptr<UpstreamAdapter> adapter, std::string thread_id, PollPace pace,
            net::Latch* stop = nullptr);
  // Polls inline on an adapter the caller keeps alive: no heartbeats, no stop.
  ReplyPoll(UpstreamAdapter& adapter, std::string thread_id, PollPace pace);
  ReplyPoll(const ReplyPoll&) = delete;
  ReplyPoll& operator=(const ReplyPoll&) = delete;

  // The next step. Failures that are not transient, and the caller's own
  // cancellation, are thrown. A poll still running when a heartbeat falls due
  // goes on and is read by a later call.
  boost::asio::awaitable<PollStep> next();

  // The consumer sent something: the heartbeat interval starts again.
  void mark_output();
  // Whether the agent was still working at the last snapshot (true before any).
  bool still_working() const { return still_working_; }

 private:
  double now() const;
  double seconds_to_heartbeat() const;
  bool heartbeat_due() const { return pace_.heartbeat > 0 && seconds_to_heartbeat() <= 0; }
  bool stopped() const { return stop_ && stop_->is_set(); }
  // Waits `seconds` on the adapter's clock, or until `done` or the stop latch is set.
  boost::asio::awaitable<void> wait(double seconds, net::Latch* done);
  // Polls once; nullopt when the poll is still running at a heartbeat or stop.
  boost::asio::awaitable<std::optional<PollStep>> poll();
  PollStep polled(std::exception_ptr failure, ThreadSnapshot snapshot);

  UpstreamAdapter& adapter_;
  std::shared_ptr<UpstreamAdapter> owner_;  // empty for an inline poll
  std::string thread_id_;
  PollPace pace_;
  net::Latch* stop_;
  double deadline_;
  double last_output_;
  double next_poll_at_ = 0.0;
  double pause_;
  bool pausing_ = false;
  bool past_deadline_ = false;
  bool still_working_ = true;
  std::optional<net::Task<ThreadSnapshot>> running_;
};

// A step, or the failure that ended the poll. The caller's own cancellation
// (its client went away) is thrown, never returned.
struct Polled {
  PollStep step;
  std::exception_ptr failure;
};
boost::asio::awaitable<Polled> next_step(ReplyPoll& poll);

}  // namespace cvg::upstream
