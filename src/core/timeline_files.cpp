/*
 * Renders each thread's timeline as an SVG in the archive. thread_timeline_lines turns a thread's
 * slices into folded flamegraph lines, each ending in the slice's length in milliseconds.
 * dump_thread_timelines renders those lines with the flamegraph generator, stores the result as
 * performance/thread-N.svg, and adds a titled entry for each thread to elements. The time-axis SVG
 * is written separately by dump_timeline_axis_file.
 */
#include "core/timeline_files.hpp"

#include <algorithm>

#include <limits>
#include <optional>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/sampling_schedule.hpp"
#include "flamegraph/flamegraph.hpp"
#include "render/status_labels.hpp"
#include "render/time_axis.hpp"
#include "render/timeline_style.hpp"

namespace kelvorine {

namespace {

// On overflow this returns the largest uint64_t, so an outsized count gives a capped width rather
// than a small wrapped one.
uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t product;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<uint64_t>::max() : product;
}

}  // namespace

Status dump_timeline_axis_file(uint64_t elapsed_ms, Archiver& sink) {
  Result<std::string> axis = dump_timeline_axis(elapsed_ms);
  if (!axis) return axis.error();
  return sink.add_file("performance/timeline_axis.svg", axis.value());
}

std::vector<std::string> thread_timeline_lines(const std::vector<CallstackWithStatus>& slices,
                                               uint32_t intervals_per_entry, const CallstackLabels& labels) {
  // Every slice spans intervals_per_entry sampling intervals; for example, 4 intervals of 10 ms
  // give the suffix " 40". The leading space separates the count from the stack text.
  const std::string amount = " " + std::to_string(saturating_mul(intervals_per_entry, SAMPLING_INTERVAL_MS));
  // Timelines share their call stacks (one copy per distinct stack), so each is labelled once.
  boost::unordered_flat_map<const Callstack*, std::string> texts;
  std::vector<std::string> lines;
  lines.reserve(slices.size());
  // Slices are walked from last to first, so the lines come out in reverse order.
  for (auto it = slices.rbegin(); it != slices.rend(); ++it) {
    std::string line;
    switch (it->tag) {
      case CallstackWithStatus::Tag::Unstarted: line = STATUS_UNSTARTED; break;
      case CallstackWithStatus::Tag::Finished: line = STATUS_DEAD; break;
      case CallstackWithStatus::Tag::Sampled: {
        // The cache is keyed by pointer, so only slices that share one Callstack object reuse its
        // text.
        auto [text, inserted] = texts.try_emplace(it->callstack.get());
        if (inserted) text->second = callstack_text(*it->callstack, true, labels);
        line = text->second;
        // The status becomes one more frame after the stack's innermost frame.
        line += ';';
        line += status_label(it->status);
        break;
      }
    }
    line += amount;
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string thread_timeline_title(ThreadId thread, const ThreadLabel* label) {
  // The label's thread number takes precedence over the key's.
  std::string title = "Thread " + std::to_string(label != nullptr ? label->thread : thread) + " timeline";
  if (label == nullptr) return title;
  if (!label->python_name.empty()) title += " \u00B7 Python name: " + label->python_name;
  if (!label->native_name.empty()) title += " \u00B7 native name: " + label->native_name;
  if (label->kernel_tid != 0) title += " \u00B7 tid " + std::to_string(label->kernel_tid);
  return title;
}

Status dump_thread_timelines(const Timeline<ThreadKey, CallstackWithStatus>& thread_timelines, Archiver& sink,
                             const CallstackLabels& labels, TimelineElementsByProcess& elements,
                             const ThreadLabels& thread_labels) {
  for (const auto& [process, program] : thread_labels.programs) elements.name_process(process, program);
  const FlamegraphOptions options = timeline_options();
  size_t n = 0;
  for (const auto& [key, slices] : thread_timelines.entries) {
    // Files are numbered from 1 in the map's iteration order, not by thread id.
    ++n;
    const auto lines = thread_timeline_lines(slices, thread_timelines.intervals_per_entry, labels);
    Result<std::string> svg = get_flamegraph_with_options(lines, true, options, std::nullopt);
    // One render failure ends the whole dump, but files already added stay in the sink.
    if (!svg) return Error("Failed to generate callstack timeline", svg.error());
    std::string path = "performance/thread-" + std::to_string(n) + ".svg";
    // A timeline that cannot be added is left out; its entry stays on the page.
    (void)sink.add_file(path, finish_timeline_svg(std::move(svg).value()));
    auto label = thread_labels.threads.find(key);
    // The entry is flagged when the thread has fewer sampled slices than
    // MIN_SAMPLES_OF_A_SHOWN_THREAD.
    const size_t sampled = static_cast<size_t>(std::count_if(
        slices.begin(), slices.end(), [](const CallstackWithStatus& s) { return s.tag == CallstackWithStatus::Tag::Sampled; }));
    elements.add(key.first,
                 ThreadTimeline{thread_timeline_title(key.second, label == thread_labels.threads.end() ? nullptr : &label->second),
                                std::move(path), sampled < MIN_SAMPLES_OF_A_SHOWN_THREAD});
  }
  return ok_status();
}

}  // namespace kelvorine
