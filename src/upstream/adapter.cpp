#include "upstream/adapter.hpp"

#include "core/clock.hpp"
#include "core/text.hpp"
#include "upstream/errors.hpp"
#include "upstream/reply_poll.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace cvg::upstream {

namespace asio = boost::asio;

awaitable<void> UpstreamAdapter::send_message(const std::string&, const std::string&,
                                              std::optional<AttachmentIds>) {
  throw UnsupportedError("this upstream does not support follow-up messages");
  co_return;
}

awaitable<std::optional<std::string>> UpstreamAdapter::create_attachment(const std::string&,
                                                                         const std::string&,
                                                                         const std::string&) {
  co_return std::nullopt;
}

awaitable<void> UpstreamAdapter::aclose() { co_return; }

awaitable<std::string> UpstreamAdapter::create_thread_with(const std::string& agent_id,
                                                           const std::string& message,
                                                           const AttachmentIds& attachment_ids) {
  std::optional<AttachmentIds> ids;
  if (!attachment_ids.empty()) ids = attachment_ids;
  co_return co_await create_thread(agent_id, message, std::move(ids));
}

awaitable<void> UpstreamAdapter::send_message_with(const std::string& thread_id,
                                                   const std::string& message,
                                                   const AttachmentIds& attachment_ids) {
  std::optional<AttachmentIds> ids;
  if (!attachment_ids.empty()) ids = attachment_ids;
  co_await send_message(thread_id, message, std::move(ids));
}

awaitable<ThreadSnapshot> UpstreamAdapter::wait_for_reply(const std::string& thread_id,
                                                          long long baseline, double poll_interval,
                                                          double timeout, ReplyCursor cursor) {
  ReplyPoll poll(*this, thread_id, PollPace{poll_interval, timeout, 0.0, true});
  for (;;) {
    PollStep step = co_await poll.next();
    if (step.kind == PollStep::Kind::timed_out) {
      reset();
      throw TurnTimeoutError(turn_timeout_message(timeout, poll.still_working()));
    }
    if (step.kind == PollStep::Kind::snapshot && !step.snapshot.running &&
        has_new_reply(step.snapshot, cursor, baseline))
      co_return std::move(step.snapshot);
  }
}

awaitable<ThreadSnapshot> UpstreamAdapter::run_sync(const std::string& agent_id,
                                                    const std::string& message, double poll_interval,
                                                    double timeout,
                                                    const AttachmentIds& attachment_ids) {
  const std::string thread_id = co_await create_thread_with(agent_id, message, attachment_ids);
  co_return co_await wait_for_reply(thread_id, 0, poll_interval, timeout, ReplyCursor::thread_start());
}

double UpstreamAdapter::monotonic_now() const { return cvg::clock::monotonic(); }

awaitable<void> UpstreamAdapter::sleep_for(double seconds) {
  // The timer wait is bound to the coroutine's cancellation slot, so cancelling
  // the waiting request ends the sleep at once. The clamp keeps the conversion
  // to the timer's integer ticks in range.
  constexpr double kLongest = 1e9;
  const double s = std::isnan(seconds) ? 0.0 : std::clamp(seconds, 0.0, kLongest);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(
      std::chrono::duration_cast<asio::steady_timer::duration>(std::chrono::duration<double>(s)));
  co_await timer.async_wait(asio::use_awaitable);
}


std::string turn_timeout_message(double timeout, bool still_working) {
  const char* state =
      still_working ? "agent still working" : "run ended WITHOUT a reply (likely an upstream failure)";
  return "Upstream turn exceeded " + text::whole_seconds(timeout) + "s (GATEWAY_RUN_TIMEOUT) — " + state +
         ". Fix: lower the model's Thinking/effort on the Models page or use a faster model; "
         "or raise GATEWAY_RUN_TIMEOUT for genuinely long turns.";
}

}  // namespace cvg::upstream
