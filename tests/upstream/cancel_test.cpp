// Cancelling the awaiting coroutine ends a wait during its sleep. These tests
// use the real clock and timers; a wait that ignored cancellation would poll
// on until its (short) time-out and fail the poll count.
#include "upstream/errors.hpp"
#include "upstream/scripted_adapter.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>

namespace cvg::upstream {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::msg;
using testing::ScriptedAdapter;
using testing::snapshot;

constexpr double kTimeout = 20.0;

ScriptedAdapter forever_running() {
  ScriptedAdapter a;
  a.virtual_time = false;
  a.script = [](int) { return snapshot(true, {msg("user", "q")}); };
  return a;
}

TEST(WaitCancellation, LosingARaceEndsTheWait) {
  using namespace asio::experimental::awaitable_operators;
  ScriptedAdapter a = forever_running();
  asio::io_context ctx;
  auto race = [&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
    auto winner = co_await (a.wait_for_reply("thr_test", 0, 1.0, kTimeout) ||
                            t.async_wait(asio::use_awaitable));
    co_return winner.index();
  };
  auto done = asio::co_spawn(ctx, race(), asio::use_future);
  ctx.run();
  EXPECT_EQ(done.get(), 1u);
  // The first poll happened at once; the cancellation came during the first 0.4 s pause.
  EXPECT_EQ(a.polls, 1);
  EXPECT_EQ(a.full_sleeps, 0);
  EXPECT_EQ(a.resets, 0);
}

TEST(WaitCancellation, ACancellationSignalEndsTheWait) {
  ScriptedAdapter a = forever_running();
  asio::io_context ctx;
  asio::cancellation_signal cancel;
  const std::string thread_id = "thr_test";  // outlives the spawned wait
  auto done = asio::co_spawn(ctx, a.wait_for_reply(thread_id, 0, 1.0, kTimeout),
                             asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  asio::steady_timer t(ctx, 10ms);
  t.async_wait([&](boost::system::error_code) { cancel.emit(asio::cancellation_type::terminal); });
  ctx.run();
  try {
    done.get();
    FAIL() << "the wait returned";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  EXPECT_EQ(a.polls, 1);
  EXPECT_EQ(a.full_sleeps, 0);
}

}  // namespace
}  // namespace cvg::upstream
