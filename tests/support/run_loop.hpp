// Runs one coroutine to completion on a private event loop.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <utility>

namespace cvg::testing {

template <class T>
T run_loop(boost::asio::awaitable<T> task) {
  boost::asio::io_context ctx;
  auto done = boost::asio::co_spawn(ctx, std::move(task), boost::asio::use_future);
  ctx.run();
  return done.get();
}

}  // namespace cvg::testing
