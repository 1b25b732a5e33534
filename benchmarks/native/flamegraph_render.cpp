// Rendering a large flamegraph (10,000 call stacks of depth 50, the most the call-stack filter
// ever lets through) next to the baseline of only parsing the same folded lines, so the report is
// a ratio measured in one run:
//   - parse:          splitting the lines into frames and amounts;
//   - layout:         parse + sort + merge into the frame tree;
//   - render:         the whole SVG with the report's settings (get_flamegraph, post-processed);
//   - render_compact: the whole SVG with the renderer's defaults.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "flamegraph/flamegraph.hpp"
#include "render/flamegraph_svg.hpp"
#include "render/folded_stacks.hpp"

namespace {

constexpr int STACKS = 10'000;
constexpr int DEPTH = 50;

// Deterministic input: each level picks one of three callees, so the upper levels are shared by
// many stacks (as in real programs) and the lower ones fan out.
const std::vector<std::string>& lines() {
  static const std::vector<std::string> result = [] {
    std::vector<std::string> out;
    out.reserve(STACKS);
    uint64_t state = 0x9E3779B97F4A7C15ULL;
    auto next = [&] {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      return state >> 33;
    };
    for (int i = 0; i < STACKS; ++i) {
      std::string line;
      for (int d = 0; d < DEPTH; ++d) {
        const auto variant = next() % 3;
        if (d > 0) line += ';';
        line += "/srv/app/package/module_" + std::to_string(d) + ".py:" + std::to_string(10 + variant * 7) +
                " (function_" + std::to_string(d) + "_" + std::to_string(variant) + ")";
      }
      line += ' ';
      line += std::to_string(1 + next() % 100000);
      out.push_back(std::move(line));
    }
    return out;
  }();
  return result;
}

void BM_Parse(benchmark::State& state) {
  const std::vector<std::string_view> views(lines().begin(), lines().end());
  for (auto _ : state) {
    auto parsed = kelvorine::parse_folded_stacks(views);
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

void BM_Layout(benchmark::State& state) {
  const std::vector<std::string_view> views(lines().begin(), lines().end());
  for (auto _ : state) {
    auto parsed = kelvorine::parse_folded_stacks(views);
    auto layout = kelvorine::lay_out_frames(std::move(parsed).value(), {});
    benchmark::DoNotOptimize(layout);
  }
}
BENCHMARK(BM_Layout)->Unit(benchmark::kMillisecond);

void BM_Render(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    auto svg = kelvorine::get_flamegraph(lines(), false, "Peak tracked memory usage", "subtitle", "MiB", true);
    bytes = svg.value().size();
    benchmark::DoNotOptimize(svg);
  }
  state.counters["svg_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Render)->Unit(benchmark::kMillisecond);

void BM_RenderCompact(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    auto svg = kelvorine::render_flamegraph(lines(), kelvorine::FlamegraphOptions{});
    bytes = svg.value().size();
    benchmark::DoNotOptimize(svg);
  }
  state.counters["svg_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderCompact)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
