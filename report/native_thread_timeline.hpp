// One native library's thread activity over a job, for the report: how many of the threads the
// library started were in each status, slice by slice, as a line chart and as JSON.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "render/flame_colors.hpp"

namespace kelvorine {

// The four thread statuses in their fixed order (Running, Waiting, Uninterruptible, Other): one
// slice holds the mean number of threads in each.
inline constexpr size_t THREAD_STATUS_COUNT = 4;
using StatusCountsSlice = std::array<float, THREAD_STATUS_COUNT>;

// How each status appears in the chart and the JSON, in status order.
struct StatusSeriesStyle {
  std::string_view json_key;      // "Running"
  std::string_view display_name;  // the legend: "CPU"
  Rgb color;
};
extern const std::array<StatusSeriesStyle, THREAD_STATUS_COUNT> STATUS_SERIES_STYLES;

struct NativeThreadStatusCountTimeline {
  // The most threads alive in any slice: the largest sum of a slice's four values, rounded up
  // (a sum that is negative or not a number counts as 0; beyond the 32-bit range it saturates).
  uint32_t max_threads = 0;
  // Per status, in status order: the per-slice values, or nothing when they add up to exactly 0.
  std::array<std::optional<std::vector<float>>, THREAD_STATUS_COUNT> status_counts;
  uint32_t num_samples = 0;  // the number of slices
  std::string shared_library;  // the library's file name, without its directory

  // From the slices of one library; `library_path` is its display file name. Nothing when no status
  // shows any thread (no file is written for such a library).
  static std::optional<NativeThreadStatusCountTimeline> from_slices(std::span<const StatusCountsSlice> slices,
                                                                    std::string_view library_path);

  // "libopenblas.so.0 threads"
  std::string title() const;

  // Compact JSON, fields in declaration order; "status_counts" holds "Running", "Waiting",
  // "Uninterruptible" and "Other" in that order, each null when absent, numbers written as the
  // shortest text that reads back as the same 32-bit float (non-finite values as null).
  Result<std::string> to_json() const;

  // The line chart: 1150 x 288, one line per present status in its colour, y from 0 to
  // max_threads + 1, stretching to the width of its container.
  Result<std::string> to_svg() const;
};

}  // namespace kelvorine
