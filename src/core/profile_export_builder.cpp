/*
 * Builds one ProfileExport from peak-memory call stacks, runtime (call stack, status) counts and
 * thread timelines. Samples refer to frames by index into profile_.frames. Each frame is interned
 * once: code frames are keyed by (function, line) and named frames by their text. Both kinds only
 * append, so an index handed out earlier stays valid. Every call stack is run through the cleaner
 * before its frames are interned.
 */
#include "core/profile_export_builder.hpp"

#include <string>

#include "core/sampling_schedule.hpp"
#include "flamegraph/flamegraph.hpp"

namespace kelvorine {

uint32_t ProfileExportBuilder::intern(FunctionId function, uint32_t line) {
  // The next index is the current size, which is the index the frame gets when it is pushed just
  // below. For example, with 3 frames a new (f, 10) gets 3. A repeat returns the stored index and
  // adds nothing.
  auto [it, inserted] = frame_index_.try_emplace({function, line}, static_cast<uint32_t>(profile_.frames.size()));
  if (inserted) {
    // The function's names are looked up only the first time a (function, line) pair is seen.
    const FunctionDescription fn = reader_.get_function_and_filename_and_display_filename(function);
    profile_.frames.push_back(ExportFrame{std::string(fn.function), std::string(fn.display_filename), line});
  }
  return it->second;
}

uint32_t ProfileExportBuilder::intern_named(std::string_view name) {
  auto [it, inserted] = named_index_.try_emplace(std::string(name), static_cast<uint32_t>(profile_.frames.size()));
  if (inserted) profile_.frames.push_back(ExportFrame{std::string(name), "", 0});
  return it->second;
}

std::vector<uint32_t> ProfileExportBuilder::frames_of(const Callstack& raw) {
  const Callstack callstack = cleaner_.cleanup(raw);
  std::vector<uint32_t> frames;
  // Cleanup can leave no calls. Such a stack still gets one frame, so its sample keeps its weight.
  if (callstack.calls.empty()) {
    frames.push_back(intern_named(NO_PYTHON_STACK));
    return frames;
  }
  frames.reserve(callstack.calls.size());
  for (const CallSiteId& call : callstack.calls)
    frames.push_back(intern(call.function, call.line_number.is_line_number() ? call.line_number.payload : 0));
  return frames;
}

void ProfileExportBuilder::add_peak_memory(const FlamegraphCallstacks& stacks) {
  for (const auto& [callstack, bytes] : stacks.data) profile_.peak_memory.push_back({frames_of(callstack), bytes});
}

void ProfileExportBuilder::add_runtime_counts(const RuntimeCallstackCounts& counts) {
  for (const auto& [key, count] : useful_runtime_counts(counts)) {
    // Only Running goes to the cpu samples; every other status goes to the wait samples.
    auto& samples = key->status == ThreadStatus::Running ? profile_.cpu_samples : profile_.wait_samples;
    samples.push_back({frames_of(*key->callstack), count});
  }
}

void ProfileExportBuilder::add_thread_timelines(const Timeline<ThreadKey, CallstackWithStatus>& timelines) {
  // A slice covers intervals_per_entry sampling intervals. For example, 4 intervals per entry
  // gives 4 × 47 = 188 ms per sample.
  const uint64_t slice_ms = uint64_t{timelines.intervals_per_entry} * SAMPLING_INTERVAL_MS;
  // Keyed by the shared call stack's address, so a stack repeated across slices and threads is
  // cleaned and interned once per call.
  boost::unordered_flat_map<const Callstack*, std::vector<uint32_t>> known;
  for (const auto& [key, slices] : timelines.entries) {
    ExportThread thread{"Process " + std::to_string(key.first) + " thread " + std::to_string(key.second), {}};
    for (const CallstackWithStatus& slice : slices) {
      if (slice.tag != CallstackWithStatus::Tag::Sampled) continue;
      auto [it, inserted] = known.try_emplace(slice.callstack.get());
      if (inserted) it->second = frames_of(*slice.callstack);
      // Copied, because each slice appends its own status frame and the cached frames must stay
      // without one.
      std::vector<uint32_t> frames = it->second;
      frames.push_back(intern_named(status_label(slice.status)));
      thread.samples.push_back({std::move(frames), slice_ms});
    }
    profile_.threads.push_back(std::move(thread));
  }
  // The base interval is recorded, not the slice length used as the sample weight.
  profile_.sampling_interval_ms = SAMPLING_INTERVAL_MS;
}

void ProfileExportBuilder::set_times(uint64_t duration_ms, int64_t started_unix_ns) {
  profile_.duration_ms = duration_ms;
  profile_.started_unix_ns = started_unix_ns;
}

}  // namespace kelvorine
