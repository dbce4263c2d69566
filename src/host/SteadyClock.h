// The monotonic clock in the units the code counts in: milliseconds for ticks and
// deadlines, microseconds for time stamps. Both count from the same arbitrary epoch,
// so values are only compared with each other, never shown as a date. Plug-in code
// reads its tick through GetTickCountMs (the host's counter, which a test host may
// drive by hand); this clock is what a real host counts with.
#pragma once

#include <chrono>
#include <cstdint>

inline uint64_t SteadyNowMs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

inline uint64_t SteadyNowUs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}
