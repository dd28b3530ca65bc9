// Wall-clock and monotonic time.
#pragma once

#include <cstdint>

namespace cvg::clock {

// Whole seconds since the Unix epoch (what the database stores).
std::int64_t unix_now();
// Seconds since the Unix epoch with fraction.
double unix_now_real();
// Monotonic seconds, for deadlines.
double monotonic();

}  // namespace cvg::clock
