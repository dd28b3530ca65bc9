// Store calls from the event loop.
//
// A store operation is a plain synchronous function over `Store&`. On the
// embedded SQLite file it runs where it is called: a local file, no network.
// On PostgreSQL every statement is a network round trip, so a coroutine on the
// event loop hands the operation to the store's own threads and awaits it:
//
//   auto rec = co_await store::offload(g.store, [&] { return store::get_response(g.store, id); });
//
// The lambda runs to its end either way (a store operation that may have
// committed is never abandoned); the coroutine resumes on its own executor.
#pragma once

#include "store/loop_check.hpp"
#include "store/store.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace cvg::store {

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> offload(Store& st, F fn) {
  using R = std::invoke_result_t<F&>;
  boost::asio::thread_pool* pool = st.offload_pool();
  if (pool == nullptr) {
    OffloadScope scope;
    co_return fn();
  }
  co_return co_await boost::asio::co_spawn(
      pool->get_executor(), [&fn]() -> boost::asio::awaitable<R> { co_return fn(); }, boost::asio::use_awaitable);
}

// Runs fn without waiting for it, for a caller that is no coroutine (a
// report of a delivery): on the store's threads where it has them, else at
// once, as offload would. fn's own failures are fn's to handle.
template <class F>
void offload_detached(Store& st, F fn) {
  if (boost::asio::thread_pool* pool = st.offload_pool()) {
    boost::asio::post(*pool, std::move(fn));
    return;
  }
  OffloadScope scope;
  fn();
}

}  // namespace cvg::store
