// A test backend whose polls follow a script and whose clock is virtual.
#pragma once

#include "net/tasks.hpp"
#include "upstream/adapter.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <functional>
#include <stdexcept>
#include <vector>

namespace cvg::upstream::testing {

// Stands for the HTTP client's transport failures in tests.
struct FlakyPoll : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline ThreadMessage msg(std::string role, std::string content, std::string id = {}) {
  return ThreadMessage{std::move(role), std::move(content), {}, std::move(id)};
}

inline ThreadSnapshot snapshot(bool running, std::vector<ThreadMessage> messages) {
  return ThreadSnapshot{"thr_test", running, std::move(messages)};
}

class ScriptedAdapter : public UpstreamAdapter {
 public:
  // Called with the poll's index (0 for the first); returns a snapshot or throws.
  std::function<ThreadSnapshot(int)> script = [](int) { return snapshot(true, {}); };
  bool virtual_time = true;
  double poll_delay = 0;  // real seconds each poll takes before it answers
  // While given and not set, polls wait for it before answering (a slow poll in virtual time).
  net::Latch* hold_polls = nullptr;

  int polls = 0;
  int resets = 0;
  double now = 100.0;
  std::vector<double> pauses;
  int full_sleeps = 0;  // real sleeps that ran to their end
  std::vector<std::string> polled_ids;
  std::vector<std::optional<AttachmentIds>> created_with;
  std::vector<std::optional<AttachmentIds>> sent_with;

  void reset() override { ++resets; }
  awaitable<std::vector<Agent>> list_agents() override { co_return std::vector<Agent>{}; }
  awaitable<std::string> create_thread(const std::string&, const std::string&,
                                       std::optional<AttachmentIds> ids) override {
    created_with.push_back(std::move(ids));
    co_return std::string("thr_test");
  }
  awaitable<ThreadSnapshot> get_thread(const std::string& thread_id) override {
    polled_ids.push_back(thread_id);
    if (poll_delay > 0) co_await UpstreamAdapter::sleep_for(poll_delay);
    if (hold_polls) {
      co_await hold_polls->wait();
      co_await net::throw_if_cancelled();  // a poll abandoned while held never answers
    }
    co_return script(polls++);
  }
  awaitable<void> send_message(const std::string&, const std::string&,
                               std::optional<AttachmentIds> ids) override {
    sent_with.push_back(std::move(ids));
    co_return;
  }
  bool is_transient(const std::exception_ptr& e) const override {
    try {
      std::rethrow_exception(e);
    } catch (const FlakyPoll&) {
      return true;
    } catch (...) {
      return false;
    }
  }

  double monotonic_now() const override {
    return virtual_time ? now : UpstreamAdapter::monotonic_now();
  }
  awaitable<void> sleep_for(double seconds) override {
    if (!virtual_time) {
      co_await UpstreamAdapter::sleep_for(seconds);
      ++full_sleeps;
      co_return;
    }
    // Work that is ready runs first, so a virtual pause never wins a race
    // against a poll that has already answered; a pause that lost its race
    // (cancelled meanwhile) lets no time pass.
    for (int i = 0; i < 16; ++i) {
      const auto ex = co_await boost::asio::this_coro::executor;
      co_await boost::asio::post(ex, boost::asio::use_awaitable);
      const auto state = co_await boost::asio::this_coro::cancellation_state;
      if (state.cancelled() != boost::asio::cancellation_type::none)
        throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    pauses.push_back(seconds);
    now += seconds;
  }
};

}  // namespace cvg::upstream::testing
