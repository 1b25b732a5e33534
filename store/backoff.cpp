#include "store/backoff.hpp"

#include <algorithm>
#include <random>

namespace kelvorine {

namespace {

double default_unit_random() {
  // Spreading retries needs no cryptographic quality; one generator per thread avoids locking.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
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
