// The abstract upstream backend: the operations every backend provides, the
// defaults the base supplies, its clock, the blocking wait for a reply and the
// one-shot run.
#pragma once

#include "upstream/types.hpp"

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace cvg::upstream {

template <class T>
using awaitable = boost::asio::awaitable<T>;

using AttachmentIds = std::vector<std::string>;

class UpstreamAdapter {
 public:
  virtual ~UpstreamAdapter() = default;

  // Drops transport/session state so the next call starts clean.
  virtual void reset() {}
  virtual awaitable<std::vector<Agent>> list_agents() = 0;
  // Starts a thread whose first user message is `message`; returns its id.
  virtual awaitable<std::string> create_thread(const std::string& agent_id, const std::string& message,
                                               std::optional<AttachmentIds> attachment_ids) = 0;
  virtual awaitable<ThreadSnapshot> get_thread(const std::string& thread_id) = 0;
  // Base: fails with UnsupportedError (no follow-ups).
  virtual awaitable<void> send_message(const std::string& thread_id, const std::string& message,
                                       std::optional<AttachmentIds> attachment_ids);
  // Base: nullopt, meaning the backend has no attachment channel.
  virtual awaitable<std::optional<std::string>> create_attachment(const std::string& file_name,
                                                                  const std::string& mime_type,
                                                                  const std::string& bytes);
  virtual awaitable<void> aclose();
  // Only backends with an agent cache do something here.
  virtual void invalidate_agents_cache() {}
  // The transient error set: errors a single failed poll may raise without ending the wait.
  virtual bool is_transient(const std::exception_ptr&) const { return false; }

  awaitable<std::string> create_thread_with(const std::string& agent_id, const std::string& message,
                                            const AttachmentIds& attachment_ids);
  awaitable<void> send_message_with(const std::string& thread_id, const std::string& message,
                                    const AttachmentIds& attachment_ids);

  // Polls get_thread until the thread has stopped and a new reply exists.
  // Throws TurnTimeoutError after calling reset() when the deadline passes.
  awaitable<ThreadSnapshot> wait_for_reply(const std::string& thread_id, long long baseline = 0,
                                           double poll_interval = 1.0, double timeout = 600.0,
                                           ReplyCursor cursor = ReplyCursor::by_count());
  awaitable<ThreadSnapshot> run_sync(const std::string& agent_id, const std::string& message,
                                     double poll_interval = 1.0, double timeout = 600.0,
                                     const AttachmentIds& attachment_ids = {});

  // The adapter's clock, which every reply poll keeps its pace, deadline and
  // heartbeats on; tests replace it with virtual time. A sleep ends at once
  // when the sleeping coroutine is cancelled.
  virtual double monotonic_now() const;
  virtual awaitable<void> sleep_for(double seconds);
};

// "Upstream turn exceeded {T}s (GATEWAY_RUN_TIMEOUT) — {state}. Fix: ..."
std::string turn_timeout_message(double timeout, bool still_working);

}  // namespace cvg::upstream
