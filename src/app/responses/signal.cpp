#include "app/responses/signal.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace cvg::app::responses {

using namespace asio::experimental::awaitable_operators;

void Latch::set() {
  if (set_) return;
  set_ = true;
  for (auto* timer : waiters_) timer->cancel();
}

asio::awaitable<void> Latch::wait() {
  if (set_) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  auto at = waiters_.insert(waiters_.end(), &timer);
  struct Leave {
    std::list<asio::steady_timer*>& list;
    std::list<asio::steady_timer*>::iterator at;
    ~Leave() { list.erase(at); }
  } leave{waiters_, at};
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

std::shared_ptr<CancelSignal> CancelRegistry::create(const std::string& response_id) {
  if (entries_.size() > kLimit) {
    for (std::size_t i = 0; i < kEvict && !order_.empty(); ++i) {
      entries_.erase(order_.front());
      order_.pop_front();
    }
  }
  drop(response_id);
  auto signal = std::make_shared<CancelSignal>();
  order_.push_back(response_id);
  entries_[response_id] = Entry{signal, std::prev(order_.end())};
  return signal;
}

std::shared_ptr<CancelSignal> CancelRegistry::take(const std::string& response_id) {
  auto it = entries_.find(response_id);
  if (it == entries_.end()) return nullptr;
  auto signal = std::move(it->second.signal);
  order_.erase(it->second.order);
  entries_.erase(it);
  return signal;
}

asio::awaitable<void> throw_if_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<void> wait_any(double seconds, Latch* a, Latch* b) {
  const double s = std::isnan(seconds) ? 0.0 : std::clamp(seconds, 0.0, 1e9);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(std::chrono::duration<double>(s)));
  if ((a && a->is_set()) || (b && b->is_set())) co_return;
  auto slice = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (a && b) {
    co_await (std::move(slice) || a->wait() || b->wait());
  } else if (a || b) {
    co_await (std::move(slice) || (a ? a : b)->wait());
  } else {
    co_await std::move(slice);
  }
  co_await throw_if_cancelled();
}

}  // namespace cvg::app::responses
