// The report's own pictures and page, each next to a baseline measured in the same run: rendering
// one thread's timeline flame chart of 1000 slices with the report's timeline settings (what the
// report draws once per thread).
//   - thread_timeline: the baseline (1000 slices of call stacks 12 deep, flame-chart mode);
//   - native_chart:    a native-thread line chart of 1000 slices, four statuses;
//   - native_json:     the same data as JSON;
//   - time_axis:       the axis above the timelines;
//   - page_50:         index.html with 50 thread timelines in 5 processes (the page writer alone).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "render/flamegraph_svg.hpp"
#include "render/time_axis.hpp"
#include "render/timeline_style.hpp"
#include "report/native_thread_timeline.hpp"
#include "report/report_page.hpp"

namespace {

using namespace kelvorine;

constexpr int SLICES = 1000;

uint64_t next_random(uint64_t& state) {
  state = state * 6364136223846793005ULL + 1442695040888963407ULL;
  return state >> 33;
}

// Newest slice first; neighbouring slices often share their stack, as in a real timeline.
const std::vector<std::string>& timeline_lines() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    uint64_t state = 0x9E3779B97F4A7C15ULL;
    std::string stack;
    for (int i = 0; i < SLICES; ++i) {
      if (i % 4 == 0) {
        stack.clear();
        for (int d = 0; d < 12; ++d) {
          stack += "/srv/app/module_" + std::to_string(d) + ".py:" + std::to_string(10 + next_random(state) % 3) +
                   " (function_" + std::to_string(d) + ");";
        }
      }
      out.push_back(stack + (next_random(state) % 2 ? "\u27A4 CPU \u27A4 47" : "\u29D7 Waiting \u29D7 47"));
    }
    return out;
  }();
  return lines;
}

std::vector<StatusCountsSlice> native_slices() {
  std::vector<StatusCountsSlice> out;
  uint64_t state = 42;
  for (int i = 0; i < SLICES; ++i) {
    out.push_back({static_cast<float>(next_random(state) % 800) / 100, static_cast<float>(next_random(state) % 400) / 100,
                   static_cast<float>(next_random(state) % 3) / 10, static_cast<float>(next_random(state) % 2) / 10});
  }
  return out;
}

void BM_ThreadTimeline(benchmark::State& state) {
  const FlamegraphOptions o = timeline_options();
  size_t bytes = 0;
  for (auto _ : state) {
    auto svg = render_flamegraph(timeline_lines(), o);
    std::string finished = finish_timeline_svg(std::move(svg).value());
    bytes = finished.size();
    benchmark::DoNotOptimize(finished);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ThreadTimeline)->Unit(benchmark::kMillisecond);

void BM_NativeChart(benchmark::State& state) {
  const auto slices = native_slices();
  size_t bytes = 0;
  for (auto _ : state) {
    auto timeline = NativeThreadStatusCountTimeline::from_slices(slices, "/usr/lib/libopenblas.so.0");
    auto svg = timeline->to_svg();
    bytes = svg.value().size();
    benchmark::DoNotOptimize(svg);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_NativeChart)->Unit(benchmark::kMillisecond);

void BM_NativeJson(benchmark::State& state) {
  const auto timeline = NativeThreadStatusCountTimeline::from_slices(native_slices(), "/usr/lib/libopenblas.so.0");
  size_t bytes = 0;
  for (auto _ : state) {
    auto json = timeline->to_json();
    bytes = json.value().size();
    benchmark::DoNotOptimize(json);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_NativeJson)->Unit(benchmark::kMillisecond);

void BM_TimeAxis(benchmark::State& state) {
  for (auto _ : state) {
    auto svg = dump_timeline_axis(3'600'000);
    benchmark::DoNotOptimize(svg);
  }
}
BENCHMARK(BM_TimeAxis)->Unit(benchmark::kMillisecond);

void BM_Page50(benchmark::State& state) {
  ReportTemplate values;
  values.job_id = "benchmark";
  values.job_started = "2024-05-01T12:00:00.000000Z";
  values.job_finished = "2024-05-01T13:00:00.000000Z";
  values.command = "python3 -m app --workers 50";
  values.hostname = "host";
  values.python_version = "3.11.2";
  values.os = "Debian GNU/Linux 12 (bookworm) (6.1.0)";
  values.available_cpus = 8;
  TimelineElementsByProcess elements;
  for (int n = 1; n <= 50; ++n) {
    elements.add(1000 + n % 5, ThreadTimeline{"Thread " + std::to_string(140000000000000 + n) + " timeline",
                                              "performance/thread-" + std::to_string(n) + ".svg"});
  }
  values.timeline_elements = std::move(elements).take_in_order();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string page = render_report_page(values);
    bytes = page.size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Page50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
