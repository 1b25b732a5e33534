/*
 * Holds the next deadline and moves it on by whole intervals. Waiting reads the clock again after
 * each sleep, so an early wakeup simply sleeps once more.
 */
#include "core/sampling_schedule.hpp"

#include <algorithm>

namespace kelvorine {

SamplingSchedule::SamplingSchedule(ScheduleClock& clock, uint64_t interval_ns, uint64_t sleep_step_ns)
    : clock_(clock), interval_ns_(interval_ns), sleep_step_ns_(sleep_step_ns), deadline_ns_(0) {
  deadline_ns_ = clock_.now_ns() + interval_ns_;
}

void SamplingSchedule::wait_for_deadline() {
  // Each sleep lasts the shorter of the time left and one step. For example, 2.5 ms left with 1 ms
  // steps takes three sleeps.
  for (uint64_t now = clock_.now_ns(); now < deadline_ns_ && !clock_.stop_requested(); now = clock_.now_ns())
    clock_.sleep_ns(std::min(deadline_ns_ - now, sleep_step_ns_));
}

bool SamplingSchedule::advance() {
  return !__builtin_add_overflow(deadline_ns_, interval_ns_, &deadline_ns_);
}

}  // namespace kelvorine
