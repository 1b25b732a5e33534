// The schedule's clock on Linux: CLOCK_MONOTONIC (not affected by changes of the wall clock).
#include <errno.h>
#include <time.h>

#include <string>

#include "core/fatal.hpp"
#include "core/sampling_schedule.hpp"

namespace kelvorine {

uint64_t MonotonicClock::now_ns() {
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) fatal_error("clock_gettime(CLOCK_MONOTONIC) failed");
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(now.tv_nsec);
}

void MonotonicClock::sleep_ns(uint64_t duration_ns) {
  if (duration_ns == 0) return;
  if (stop_ != nullptr) {
    if (int error = stop_->sleep_ns(duration_ns); error != 0)
      fatal_error("waiting on the sampler's stop signal failed with error " + std::to_string(error));
    return;
  }
  timespec request{static_cast<time_t>(duration_ns / 1'000'000'000ull), static_cast<long>(duration_ns % 1'000'000'000ull)};
  // clock_nanosleep returns the error number itself. An interruption returns early; the schedule
  // looks at the clock and sleeps again for what is left.
  int error = clock_nanosleep(CLOCK_MONOTONIC, 0, &request, nullptr);
  if (error != 0 && error != EINTR) fatal_error("clock_nanosleep failed with error " + std::to_string(error));
}

}  // namespace kelvorine
