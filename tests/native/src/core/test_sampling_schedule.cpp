// The fixed-rate schedule, driven by a clock under the test's control.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/sampling_schedule.hpp"
#include "core/stop_signal.hpp"

namespace kelvorine {
namespace {

constexpr uint64_t MS = NANOS_PER_MILLI;

// Time moves only when the schedule sleeps or the test says so. Every `interrupt_every`-th sleep
// returns after half its time, as a sleep cut short by a signal does.
class FakeClock final : public ScheduleClock {
 public:
  uint64_t now_ns() override { return now; }
  void sleep_ns(uint64_t duration_ns) override {
    sleeps.push_back(duration_ns);
    now += (interrupt_every != 0 && sleeps.size() % interrupt_every == 0) ? duration_ns / 2 : duration_ns;
  }
  bool stop_requested() override { return stop_after_sleeps != 0 && sleeps.size() >= stop_after_sleeps; }
  uint64_t now = 1000 * MS;
  std::vector<uint64_t> sleeps;
  size_t interrupt_every = 0;
  size_t stop_after_sleeps = 0;  // a stop is requested during this sleep (0: never)
};

TEST(SamplingSchedule, SleepsInOneMillisecondStepsToEachDeadline) {
  FakeClock clock;
  SamplingSchedule schedule(clock, SAMPLING_INTERVAL_NS, SAMPLING_SLEEP_STEP_NS);
  for (int tick = 1; tick <= 3; ++tick) {
    clock.sleeps.clear();
    schedule.wait_for_deadline();
    EXPECT_EQ(clock.now, 1000 * MS + tick * 47 * MS);
    EXPECT_EQ(clock.sleeps.size(), tick == 1 ? 47u : 44u);  // later ticks: less the tick's 3 ms
    for (uint64_t s : clock.sleeps) EXPECT_EQ(s, MS);
    clock.now += 3 * MS;  // the tick's own work
    ASSERT_TRUE(schedule.advance());
  }
}

TEST(SamplingSchedule, OverrunIsCaughtUpByImmediateTicks) {
  FakeClock clock;
  SamplingSchedule schedule(clock, SAMPLING_INTERVAL_NS, SAMPLING_SLEEP_STEP_NS);
  schedule.wait_for_deadline();
  clock.now += 200 * MS;  // one tick takes 200 ms
  ASSERT_TRUE(schedule.advance());
  int immediate = 0;
  while (true) {
    clock.sleeps.clear();
    schedule.wait_for_deadline();
    if (!clock.sleeps.empty()) break;
    ++immediate;
    ASSERT_TRUE(schedule.advance());
  }
  EXPECT_EQ(immediate, 4);
  // The schedule stays on its grid: the first slept-for deadline is 6 intervals after the start.
  EXPECT_EQ(clock.now, 1000 * MS + 6 * 47 * MS);
}

TEST(SamplingSchedule, InterruptedSleepsResume) {
  FakeClock clock;
  clock.interrupt_every = 3;
  SamplingSchedule schedule(clock, 10 * MS, SAMPLING_SLEEP_STEP_NS);
  schedule.wait_for_deadline();
  EXPECT_EQ(clock.now, 1000 * MS + 10 * MS);
  for (uint64_t s : clock.sleeps) EXPECT_LE(s, MS);
}

TEST(SamplingSchedule, AStopEndsTheWaitAfterTheSleepStepItCameIn) {
  FakeClock clock;
  clock.stop_after_sleeps = 3;
  SamplingSchedule schedule(clock, SAMPLING_INTERVAL_NS, SAMPLING_SLEEP_STEP_NS);
  schedule.wait_for_deadline();
  EXPECT_EQ(clock.sleeps.size(), 3u);
  EXPECT_EQ(clock.now, 1000 * MS + 3 * MS);
}

TEST(StopSignal, ARequestWakesASleeperAndLaterSleepsReturnAtOnce) {
  StopSignal stop;
  EXPECT_FALSE(stop.requested());
  // The sleeper would sleep for an hour: the test ends only because the request wakes it.
  std::thread sleeper([&] {
    while (!stop.requested()) stop.sleep_ns(3600ull * 1'000'000'000ull);
  });
  stop.request();
  sleeper.join();
  EXPECT_TRUE(stop.requested());
  stop.sleep_ns(3600ull * 1'000'000'000ull);  // returns at once
  stop.request();                               // a second request changes nothing
  EXPECT_TRUE(stop.requested());
}

TEST(SamplingSchedule, AdvanceRefusesToOverflow) {
  FakeClock clock;
  clock.now = UINT64_MAX - 60 * MS;
  SamplingSchedule schedule(clock, SAMPLING_INTERVAL_NS, SAMPLING_SLEEP_STEP_NS);
  EXPECT_FALSE(schedule.advance());
}

}  // namespace
}  // namespace kelvorine
