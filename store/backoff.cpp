#include "store/backoff.hpp"

#include <algorithm>
#include <cstdint>
#include <random>

namespace kelvorine {

namespace {

double default_unit_random() {
  // Spreading retries needs no cryptographic quality; one generator per thread avoids locking.
  // Its state is a single word (splitmix64): the extension that links this library is loaded with
  // initial-exec TLS, so its thread-local storage must stay within the loader's small static
  // reserve (a 2.5 KB Mersenne Twister there stops the extension from loading with dlopen).
  thread_local uint64_t state = 0;
  if (state == 0) state = (static_cast<uint64_t>(std::random_device{}()) << 32) | std::random_device{}() | 1;
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return static_cast<double>(z >> 11) * 0x1.0p-53;  // [0, 1)
}

}  // namespace

ExponentialBackoff::ExponentialBackoff(Settings settings, std::function<double()> unit_random,
                                       std::function<Clock::time_point()> now)
    : settings_(settings),
      unit_random_(unit_random ? std::move(unit_random) : default_unit_random),
      now_(now ? std::move(now) : [] { return Clock::now(); }),
      start_(now_()),
      current_(settings.initial_interval) {}

std::optional<ExponentialBackoff::Duration> ExponentialBackoff::next_interval() {
  if (now_() - start_ > settings_.max_elapsed_time) return std::nullopt;

  const double current = static_cast<double>(current_.count());
  const double delta = settings_.randomization_factor * current;
  const double low = current - delta;
  const double high = current + delta;
  const auto interval = Duration(static_cast<Duration::rep>(low + unit_random_() * (high - low)));

  const double grown = current * settings_.multiplier;
  current_ = grown >= static_cast<double>(settings_.max_interval.count())
                 ? settings_.max_interval
                 : Duration(static_cast<Duration::rep>(grown));
  return interval;
}

}  // namespace kelvorine
