/*
 * Reads the system clock for Unix times and the steady clock for intervals, both as seconds.
 */
#include "core/clock.hpp"

#include <chrono>

namespace cvg::clock {

std::int64_t unix_now() {
  using namespace std::chrono;
  // The cast drops the fraction: 12.9 seconds become 12.
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

double unix_now_real() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

double monotonic() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace cvg::clock
