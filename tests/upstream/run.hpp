// Runs one coroutine to completion on a private io_context.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <utility>

namespace cvg::upstream::testing {

template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context ctx;
  auto done = boost::asio::co_spawn(ctx, std::move(task), boost::asio::use_future);
  ctx.run();
  return done.get();
}

}  // namespace cvg::upstream::testing
