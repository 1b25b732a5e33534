#include "core/performance_files.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "callstack/callstack_filter.hpp"
#include "flamegraph/flamegraph.hpp"
#include "render/status_labels.hpp"
#include "render/time_axis.hpp"
#include "render/timeline_style.hpp"
#include "report/memory_files.hpp"
#include "report/native_thread_timeline.hpp"
#include "core/sampling_schedule.hpp"

namespace kelvorine {

namespace {

std::string callstack_text(const Callstack& callstack, bool to_be_post_processed, const CallstackLabels& labels) {
  return as_string(labels.cleaner.cleanup(callstack), to_be_post_processed, labels.reader, labels.source_lines, ";");
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t product;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<uint64_t>::max() : product;
}

}  // namespace

std::string_view status_label(ThreadStatus status) {
  switch (status) {
    case ThreadStatus::Running: return STATUS_RUNNING;
    case ThreadStatus::Waiting: return STATUS_WAITING;
    case ThreadStatus::Uninterruptible: return STATUS_UNINTERRUPTIBLE;
    case ThreadStatus::Other: break;
  }
  return STATUS_OTHER;
}

std::vector<std::string> runtime_flamegraph_lines(const RuntimeCallstackCounts& counts, bool to_be_post_processed,
                                                  const CallstackLabels& labels) {
  if (counts.size() == 0) return {std::string(NO_RUNTIME_DATA_LINE)};
  std::vector<std::pair<const CallstackStatus*, uint64_t>> entries;
  entries.reserve(counts.size());
  uint64_t total = 0;
  for (const auto& [key, count] : counts.map()) {
    entries.emplace_back(&key, count);
    total = __builtin_add_overflow(total, count, &total) ? std::numeric_limits<uint64_t>::max() : total;
  }
  std::vector<std::string> lines;
  for (const auto& [key, count] : filter_to_useful_callstacks(std::move(entries), total)) {
    std::string line = callstack_text(*key->callstack, to_be_post_processed, labels);
    line += ';';
    line += status_label(key->status);
    line += ' ';
    line += std::to_string(count);
    lines.push_back(std::move(line));
  }
  return lines;
}

Status dump_flamegraphs(const RuntimeCallstackCounts& counts, Archiver& sink, const CallstackLabels& labels) {
  const std::vector<std::string> plain_lines = runtime_flamegraph_lines(counts, false, labels);
  if (Status added = sink.add_file("performance.prof", fmt::to_string(fmt::join(plain_lines, "\n"))); !added)
    return added;
  const std::vector<std::string> lines = runtime_flamegraph_lines(counts, true, labels);
  for (bool reversed : {false, true}) {
    Result<std::string> svg = get_flamegraph(lines, reversed, "Runtime flamegraph", GRAPH_SUBTITLE, "samples", true);
    if (!svg) return svg.error();
    // A graph that cannot be added is left out; the report goes on.
    (void)sink.add_file(reversed ? "performance-reversed.svg" : "performance.svg", svg.value());
  }
  return ok_status();
}

std::vector<std::string> thread_timeline_lines(const std::vector<CallstackWithStatus>& slices,
                                               uint32_t intervals_per_entry, const CallstackLabels& labels) {
  const std::string amount = " " + std::to_string(saturating_mul(intervals_per_entry, SAMPLING_INTERVAL_MS));
  // Timelines share their call stacks (one copy per distinct stack), so each is labelled once.
  boost::unordered_flat_map<const Callstack*, std::string> texts;
  std::vector<std::string> lines;
  lines.reserve(slices.size());
  for (auto it = slices.rbegin(); it != slices.rend(); ++it) {
    std::string line;
    switch (it->tag) {
      case CallstackWithStatus::Tag::Unstarted: line = STATUS_UNSTARTED; break;
      case CallstackWithStatus::Tag::Finished: line = STATUS_DEAD; break;
      case CallstackWithStatus::Tag::Sampled: {
        auto [text, inserted] = texts.try_emplace(it->callstack.get());
        if (inserted) text->second = callstack_text(*it->callstack, true, labels);
        line = text->second;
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
  std::string title = "Thread " + std::to_string(label != nullptr ? label->thread : thread) + " timeline";
  if (label == nullptr) return title;
  if (!label->python_name.empty()) title += " \u00B7 Python name: " + label->python_name;
  if (!label->native_name.empty()) title += " \u00B7 native name: " + label->native_name;
  if (label->kernel_tid != 0) title += " \u00B7 tid " + std::to_string(label->kernel_tid);
  return title;
}

Result<std::vector<TimelineHTMLElement>> dump_timelines(
    const Timeline<ThreadKey, CallstackWithStatus>& thread_timelines,
    const Timeline<NativeThreadsKey, StatusCounts>& native_thread_timelines, Archiver& sink,
    const CallstackLabels& labels, const ThreadLabels& thread_labels) {
  TimelineElementsByProcess elements;
  for (const auto& [process, program] : thread_labels.programs) elements.name_process(process, program);
  const FlamegraphOptions options = timeline_options();
  size_t n = 0;
  for (const auto& [key, slices] : thread_timelines.entries) {
    ++n;
    const auto lines = thread_timeline_lines(slices, thread_timelines.intervals_per_entry, labels);
    Result<std::string> svg = get_flamegraph_with_options(lines, true, options, std::nullopt);
    if (!svg) return Error("Failed to generate callstack timeline", svg.error());
    std::string path = "performance/thread-" + std::to_string(n) + ".svg";
    // A timeline that cannot be added is left out; its entry stays on the page.
    (void)sink.add_file(path, finish_timeline_svg(std::move(svg).value()));
    auto label = thread_labels.threads.find(key);
    const size_t sampled = static_cast<size_t>(std::count_if(
        slices.begin(), slices.end(), [](const CallstackWithStatus& s) { return s.tag == CallstackWithStatus::Tag::Sampled; }));
    elements.add(key.first,
                 ThreadTimeline{thread_timeline_title(key.second, label == thread_labels.threads.end() ? nullptr : &label->second),
                                std::move(path), sampled < MIN_SAMPLES_OF_A_SHOWN_THREAD});
  }

  n = 0;
  std::vector<StatusCountsSlice> slices;
  for (const auto& [key, records] : native_thread_timelines.entries) {
    ++n;  // also for a library that is skipped below
    slices.clear();
    for (const StatusCounts& record : records) slices.push_back(record.counts);
    const std::string_view library = labels.reader.get_function_and_filename_and_display_filename(key.second).display_filename;
    auto chart = NativeThreadStatusCountTimeline::from_slices(slices, library);
    if (!chart) continue;  // no thread of this library in any status
    Result<std::string> svg = chart->to_svg();
    if (!svg) return Error("Failed to generate native threadstatus count SVG", svg.error());
    const std::string stem = "performance/nativethreads-" + std::to_string(n);
    if (Status added = sink.add_file(stem + ".svg", svg.value()); !added) return added.error();
    Result<std::string> json = chart->to_json();
    if (!json) return Error("Failed to generate native threadstatus count JSON", json.error());
    if (Status added = sink.add_file(stem + ".json", json.value()); !added) return added.error();
    elements.add(key.first, NativeThreadsTimeline{chart->title(), stem + ".svg"});
  }
  return std::move(elements).take_in_order();
}

Result<std::vector<TimelineHTMLElement>> write_performance_files(
    const RuntimeCallstackCounts& counts, const Timeline<ThreadKey, CallstackWithStatus>& thread_timelines,
    const Timeline<NativeThreadsKey, StatusCounts>& native_thread_timelines, uint64_t elapsed_ms, Archiver& sink,
    const CallstackLabels& labels, const ThreadLabels& thread_labels) {
  if (Status s = dump_flamegraphs(counts, sink, labels); !s) return s.error().context("Failed to dump flamegraphs");
  Result<std::string> axis = dump_timeline_axis(elapsed_ms);
  if (!axis) return axis.error().context("Failed to dump timeline axis");
  if (Status s = sink.add_file("performance/timeline_axis.svg", axis.value()); !s)
    return s.error().context("Failed to dump timeline axis");
  auto elements = dump_timelines(thread_timelines, native_thread_timelines, sink, labels, thread_labels);
  if (!elements) return elements.error().context("Failed to dump timelines");
  return elements;
}

}  // namespace kelvorine
