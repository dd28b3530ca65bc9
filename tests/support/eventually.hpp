// Waits a bounded while for something another thread or process brings about.
#pragma once

#include <chrono>
#include <thread>

namespace cvg::testing {

// Checks pred every `poll` until it holds or `seconds` have passed; the last
// check is made after the deadline, so a slow machine gets its full time.
template <class Pred>
bool eventually(Pred pred, double seconds = 10.0,
                std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(poll);
  }
  return pred();
}

}  // namespace cvg::testing
