// Exponential back-off for retrying a call to the report service. Each interval is the current
// interval spread at random by the randomisation factor (uniformly within current * (1 +- factor));
// the current interval then grows by the multiplier up to the maximum. Once the total time since
// the start exceeds the maximum elapsed time, there is no next interval.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

namespace kelvorine {

class ExponentialBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = std::chrono::nanoseconds;

  struct Settings {
    Duration initial_interval = std::chrono::milliseconds(50);
    double randomization_factor = 0.25;
    double multiplier = 2.0;
    Duration max_interval = std::chrono::seconds(30);
    Duration max_elapsed_time = std::chrono::seconds(900);
  };

  // `unit_random` draws from [0, 1) and `now` reads the clock; both are replaceable for tests.
  explicit ExponentialBackoff(Settings settings, std::function<double()> unit_random = {},
                              std::function<Clock::time_point()> now = {});

  // The next interval to wait, or nothing once the maximum elapsed time has passed.
  std::optional<Duration> next_interval();

 private:
  Settings settings_;
  std::function<double()> unit_random_;
  std::function<Clock::time_point()> now_;
  Clock::time_point start_;
  Duration current_;
};

}  // namespace kelvorine
