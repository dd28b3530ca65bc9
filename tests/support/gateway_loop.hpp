// Runs the gateway's coroutines in a test as its server runs them: on an
// event-loop thread (store::mark_event_loop_thread), so that a store call made
// there outside store::offload is counted and, under CVG_STORE_LOOP_CHECK=abort
// (which CTest sets for every test program), ends the test with its statement.
#pragma once

#include "store/loop_check.hpp"
#include "support/run_loop.hpp"

#include <future>
#include <utility>

namespace cvg::testing {

// Runs one coroutine to completion on a private event loop, on a loop thread
// of its own; its value or its failure comes back to the caller.
template <class T>
T run_gateway_loop(boost::asio::awaitable<T> task) {
  return std::async(std::launch::async, [&task] {
           store::mark_event_loop_thread();
           return run_loop(std::move(task));
         })
      .get();
}

}  // namespace cvg::testing
