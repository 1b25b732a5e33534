// The stop signal on Linux: a futex word. FUTEX_WAIT's relative timeout runs on CLOCK_MONOTONIC,
// the schedule's clock.
#include "core/stop_signal.hpp"

#include <errno.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>


namespace kelvorine {

namespace {

long futex(std::atomic<uint32_t>& word, int operation, uint32_t value, const timespec* timeout) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), operation, value, timeout, nullptr, 0);
}

}  // namespace

void StopSignal::request() {
  word_.store(1, std::memory_order_release);
  futex(word_, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr);
}

int StopSignal::sleep_ns(uint64_t duration_ns) const {
  if (duration_ns == 0 || requested()) return 0;
  const timespec timeout{static_cast<time_t>(duration_ns / 1'000'000'000ull),
                         static_cast<long>(duration_ns % 1'000'000'000ull)};
  // The wait returns 0 when woken, or fails with ETIMEDOUT (the step is over), EAGAIN (the word
  // changed before the wait began: stop was requested) or EINTR (a signal), all of which are fine;
  // anything else means the wait itself is broken.
  if (futex(word_, FUTEX_WAIT_PRIVATE, 0, &timeout) != 0 && errno != ETIMEDOUT && errno != EAGAIN &&
      errno != EINTR)
    return errno;
  return 0;
}

}  // namespace kelvorine
