/*
 * Builds one native library's thread-status timeline and renders it as JSON or as a line chart.
 * from_slices turns the per-slice status arrays into one series per status, drops statuses whose
 * total is zero, and records the largest rounded-up slice sum and the slice count. to_json and
 * to_svg read those fields and walk the statuses in STATUS_SERIES_STYLES order, so keys, legend
 * names and colours line up with their series. Each JSON number goes through json_number, so a
 * float is written as its shortest text.
 */
#include "report/native_thread_timeline.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "render/line_chart.hpp"
#include "render/status_colors.hpp"

namespace kelvorine {

// The entries must follow the index order of StatusCountsSlice, because each one is looked up by
// the same status index as its series.
const std::array<StatusSeriesStyle, THREAD_STATUS_COUNT> STATUS_SERIES_STYLES{{
    {"Running", "CPU", RUNNING_COLOR},
    {"Waiting", "Waiting", WAITING_COLOR},
    {"Uninterruptible", "Uninterruptible wait", WAITING_COLOR},
    {"Other", "Other", WAITING_COLOR},
}};

namespace {

uint32_t whole_threads(float sum) {
  // Example: a sum of 2.3 rounds up to 3 threads. A sum of 0, a negative sum or NaN all give 0.
  if (!(sum > 0)) return 0;  // also NaN
  const double up = std::ceil(static_cast<double>(sum));
  // Sums at or above the 32-bit maximum are capped at that maximum, so the cast below cannot
  // overflow.
  if (up >= static_cast<double>(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(up);
}

// The double nearest to the shortest decimal text of `value` as a float, so that the JSON writer's
// shortest text for that double is the float's shortest text ("0.1", not "0.10000000149011612").
// Parsed with from_chars: unlike strtod it ignores the process locale.
nlohmann::ordered_json json_number(float value) {
  if (!std::isfinite(value)) return nullptr;
  // Formatting with "{}" gives the shortest text that reads back as the same float. For example,
  // 0.1f gives "0.1", which then parses to the double 0.1.
  const std::string text = fmt::format("{}", value);
  double parsed = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  // If that text does not parse in full, the float is simply widened to a double.
  if (error != std::errc() || end != text.data() + text.size()) return static_cast<double>(value);
  return parsed;
}

}  // namespace

std::optional<NativeThreadStatusCountTimeline> NativeThreadStatusCountTimeline::from_slices(
    std::span<const StatusCountsSlice> slices, std::string_view library_path) {
  NativeThreadStatusCountTimeline out;
  std::array<std::vector<float>, THREAD_STATUS_COUNT> series;
  std::array<float, THREAD_STATUS_COUNT> totals{};
  for (auto& s : series) s.reserve(slices.size());
  for (const StatusCountsSlice& slice : slices) {
    float sum = 0;
    for (size_t status = 0; status < THREAD_STATUS_COUNT; ++status) {
      series[status].push_back(slice[status]);
      // totals decides below whether a status is kept. sum gives this slice's thread count for
      // max_threads.
      totals[status] += slice[status];
      sum += slice[status];
    }
    out.max_threads = std::max(out.max_threads, whole_threads(sum));
  }
  bool any = false;
  for (size_t status = 0; status < THREAD_STATUS_COUNT; ++status) {
    // A status is dropped when there are no slices or when its values add up to exactly 0. Its
    // entry then stays nullopt.
    if (series[status].empty() || totals[status] == 0) continue;
    out.status_counts[status] = std::move(series[status]);
    any = true;
  }
  // No slices, or all-zero totals, give nothing, so the caller writes no file.
  if (!any) return std::nullopt;
  // A slice count above the 32-bit range is clamped to that range.
  out.num_samples = static_cast<uint32_t>(std::min<size_t>(slices.size(), std::numeric_limits<uint32_t>::max()));
  const size_t slash = library_path.rfind('/');
  // Example: "/usr/lib/libfoo.so.1" becomes "libfoo.so.1". A path with no slash is kept as it is.
  out.shared_library = std::string(slash == std::string_view::npos ? library_path : library_path.substr(slash + 1));
  return out;
}

std::string NativeThreadStatusCountTimeline::title() const { return shared_library + " threads"; }

Result<std::string> NativeThreadStatusCountTimeline::to_json() const {
  try {
    nlohmann::ordered_json counts = nlohmann::ordered_json::object();
    for (size_t status = 0; status < THREAD_STATUS_COUNT; ++status) {
      // An absent status is written as null rather than left out, so all four keys are always
      // present.
      nlohmann::ordered_json values = nullptr;
      if (status_counts[status]) {
        values = nlohmann::ordered_json::array();
        for (float v : *status_counts[status]) values.push_back(json_number(v));
      }
      counts[std::string(STATUS_SERIES_STYLES[status].json_key)] = std::move(values);
    }
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["max_threads"] = max_threads;
    json["status_counts"] = std::move(counts);
    json["num_samples"] = num_samples;
    json["shared_library"] = shared_library;
    // A library name that is not UTF-8 is written with U+FFFD rather than failing the report.
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    // The library's message is nested inside the report error as its cause.
    return Error("Failed to generate native threadstatus count JSON", Error(e.what()));
  }
}

Result<std::string> NativeThreadStatusCountTimeline::to_svg() const {
  std::vector<LineSeries> series;
  for (size_t status = 0; status < THREAD_STATUS_COUNT; ++status) {
    if (!status_counts[status]) continue;
    const StatusSeriesStyle& style = STATUS_SERIES_STYLES[status];
    series.push_back(LineSeries{std::string(style.display_name), style.color, *status_counts[status]});
  }
  LineChartOptions options;
  options.width = 1150;
  options.height = 288;
  options.margin_top = 10;
  options.margin_bottom = 10;
  options.y_label_area = 35;
  // The x axis indexes the slices from 0. For example, 100 slices give an x_max of 99.
  options.x_max = num_samples > 0 ? static_cast<double>(num_samples - 1) : 0;
  // One unit of headroom over the busiest slice. Example: 3 threads give a y_max of 4.
  options.y_max = static_cast<double>(static_cast<float>(max_threads) + 1.0f);
  // One label per possible thread, but at least two so that a chart of one thread has a scale.
  options.max_y_labels = std::max<uint32_t>(max_threads, 2);
  options.y_description = "# threads";
  options.label_font_family = "monospace";
  options.stretch_to_width = true;
  auto svg = render_line_chart(series, options);
  // A rendering failure is passed on with context naming this chart.
  if (!svg) return svg.error().context("Failed to generate native threadstatus count SVG");
  return svg;
}

}  // namespace kelvorine
