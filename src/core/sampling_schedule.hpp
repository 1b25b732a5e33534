// The sampler's fixed-rate schedule: deadlines every interval on the monotonic clock, each one
// interval after the previous deadline (not after the end of the tick), so a tick that overruns is
// caught up by sampling again at once and every tick stands for exactly one interval of wall time.
// Waiting happens in short sleep steps, each of which a stop request cuts short.
#pragma once

#include <cstdint>

#include "core/stop_signal.hpp"

namespace kelvorine {

inline constexpr uint64_t NANOS_PER_MILLI = 1'000'000;
inline constexpr uint64_t SAMPLING_INTERVAL_MS = 47;
inline constexpr uint64_t SAMPLING_INTERVAL_NS = SAMPLING_INTERVAL_MS * NANOS_PER_MILLI;
inline constexpr uint64_t SAMPLING_SLEEP_STEP_NS = 1 * NANOS_PER_MILLI;

// Time source and sleep of the schedule; tests drive the schedule with a clock of their own.
class ScheduleClock {
 public:
  virtual uint64_t now_ns() = 0;
  // Sleeps for up to `duration_ns`; may return early (a signal), the schedule then sleeps again.
  virtual void sleep_ns(uint64_t duration_ns) = 0;
  // Whether the schedule's thread was asked to stop: waiting for a deadline then ends at once.
  virtual bool stop_requested() { return false; }

 protected:
  ~ScheduleClock() = default;
};

// CLOCK_MONOTONIC, and sleeps that wait on `stop` (clock_nanosleep without one). A failing clock
// or a sleep failing with anything but an interruption is a fatal internal error.
class MonotonicClock final : public ScheduleClock {
 public:
  explicit MonotonicClock(const StopSignal* stop = nullptr) : stop_(stop) {}
  uint64_t now_ns() override;
  void sleep_ns(uint64_t duration_ns) override;
  bool stop_requested() override { return stop_ != nullptr && stop_->requested(); }

 private:
  const StopSignal* stop_;
};

class SamplingSchedule {
 public:
  // The first deadline is one interval from now.
  SamplingSchedule(ScheduleClock& clock, uint64_t interval_ns, uint64_t sleep_step_ns);

  // Returns once the current deadline has passed, sleeping in steps of at most the sleep step; at
  // once when it passed already (catching up after an overrun), and as soon as the clock says that
  // a stop was requested.
  void wait_for_deadline();

  // Moves the deadline one interval on. False when it would overflow the clock.
  bool advance();

  uint64_t deadline_ns() const { return deadline_ns_; }

 private:
  ScheduleClock& clock_;
  uint64_t interval_ns_;
  uint64_t sleep_step_ns_;
  uint64_t deadline_ns_;
};

}  // namespace kelvorine
