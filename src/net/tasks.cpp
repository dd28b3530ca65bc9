#include "net/tasks.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace cvg::net {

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

bool is_aborted(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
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

}  // namespace cvg::net
