// The time axis drawn above the per-thread timelines of the report: eleven ticks over the job's
// elapsed time, with labels whose unit follows the job's length.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"

namespace kelvorine {

// The axis geometry: a 1200-unit-wide picture split into 10 intervals (11 ticks).
struct TimeAxis {
  static constexpr uint64_t WIDTH = 1200;
  static constexpr uint64_t HEIGHT = 50;
  static constexpr uint64_t INTERVALS = 10;
  static constexpr uint64_t LINE_Y = 36;  // the axis line
  static constexpr uint64_t TICK_TOP_Y = 26;
  static constexpr uint64_t LABEL_Y = 24;

  // x of tick i (0 to INTERVALS): evenly spread, the last one pulled in to stay inside the picture.
  static constexpr uint64_t tick_x(uint64_t i) { return (WIDTH * i) / INTERVALS - i / INTERVALS; }
};

// Label for `ms` on an axis of `total_ms`; every tick of one axis uses the form chosen by the total:
// up to a minute "12.045s" (milliseconds zero-padded to three digits), up to an hour "2m 5s",
// beyond "1h 7m". Integer divisions throughout.
std::string elapsed_ms_to_string(uint64_t ms, uint64_t total_ms);

// The axis as a self-contained SVG that stretches to its container's width while its text keeps
// its on-screen size. Tick i is labelled with the time elapsed_ms × i / 10 (the product saturates).
Result<std::string> dump_timeline_axis(uint64_t elapsed_ms);

}  // namespace kelvorine
