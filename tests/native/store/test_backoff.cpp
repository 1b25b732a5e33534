/*
 * Drives ExponentialBackoff with an injected random source and clock to pin down its intervals and
 * its stopping point. The random value and the time are read through lambdas, so each interval and
 * each elapsed-time check follows exactly from the settings. One test also uses the built-in
 * random source, checking only the bounds of the spread.
 */
#include "store/backoff.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace kelvorine {
namespace {

using namespace std::chrono_literals;
using Duration = ExponentialBackoff::Duration;

// Judging by the cases below: a 50 ms first interval, a spread of a quarter either way, doubling,
// a 30 s cap and a 900 s elapsed-time limit.
ExponentialBackoff::Settings registration_settings() { return {50ms, 0.25, 2.0, 30s, 900s}; }

struct BackoffCase {
  const char* name;
  double unit_random;
  std::vector<Duration> intervals;
};

class BackoffTest : public testing::TestWithParam<BackoffCase> {};

TEST_P(BackoffTest, DoublesUpToTheMaximumWithinTheRandomSpread) {
  const BackoffCase& c = GetParam();
  ExponentialBackoff::Clock::time_point now{};
  // The clock stays at its epoch, so elapsed time never grows, and every draw returns the case's
  // fixed value.
  ExponentialBackoff backoff(registration_settings(), [&] { return c.unit_random; }, [&] { return now; });
  for (Duration expected : c.intervals) {
    std::optional<Duration> interval = backoff.next_interval();
    ASSERT_TRUE(interval.has_value());
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(*interval),
              std::chrono::duration_cast<std::chrono::microseconds>(expected));
  }
}

// A random value of 0.5 gives the nominal interval exactly, 0.0 gives three quarters of it (50 ms
// to 37.5 ms, and the 30 s cap to 22.5 s), and 0.999999 gives just under five quarters, truncated
// to 62499 us.
INSTANTIATE_TEST_SUITE_P(
    Spread, BackoffTest,
    testing::Values(
        BackoffCase{"middle", 0.5, {50ms, 100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 6400ms, 12800ms, 25600ms, 30s, 30s}},
        BackoffCase{"lowest", 0.0, {37500us, 75ms, 150ms, 300ms, 600ms, 1200ms, 2400ms, 4800ms, 9600ms, 19200ms, 22500ms}},
        // Just under the top of the spread: the fourth retry still waits no more than 500 ms, so
        // the first error line can only come with the fifth.
        BackoffCase{"highest", 0.999999, {62499us, 124999us, 249999us, 499999us, 999999us}}),
    [](const testing::TestParamInfo<BackoffCase>& info) { return info.param.name; });

TEST(BackoffTest, RunsOutOnceTheMaximumElapsedTimeHasPassed) {
  ExponentialBackoff::Clock::time_point now{};
  ExponentialBackoff backoff(registration_settings(), [] { return 0.5; }, [&] { return now; });
  // At exactly 900 s elapsed an interval is still given; one millisecond later the backoff has run
  // out, and it stays out.
  now += 900s;
  EXPECT_TRUE(backoff.next_interval().has_value());
  now += 1ms;
  EXPECT_FALSE(backoff.next_interval().has_value());
  EXPECT_FALSE(backoff.next_interval().has_value());
}

TEST(BackoffTest, DefaultRandomSpreadStaysWithinAQuarter) {
  ExponentialBackoff backoff(registration_settings());
  Duration nominal = 50ms;
  for (int i = 0; i < 12; ++i) {
    Duration interval = *backoff.next_interval();
    // Without an injected source, only the bounds can be checked: three to five quarters of the
    // nominal value, which doubles up to the 30 s cap.
    EXPECT_GE(interval, nominal * 3 / 4);
    EXPECT_LE(interval, nominal * 5 / 4);
    nominal = std::min<Duration>(nominal * 2, 30s);
  }
}

}  // namespace
}  // namespace kelvorine
