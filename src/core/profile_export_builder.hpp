// Gathers a report's exports (report/profile_exports.hpp) from the data its graphs are made of:
// the useful peak-memory call stacks, the useful runtime (call stack, status) counts, and every
// thread's timeline. Call stacks are cleaned and named as in the .prof files.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "callstack/flamegraph_callstacks.hpp"
#include "core/callstack_labels.hpp"
#include "core/performance_tracker.hpp"
#include "core/runtime_graph_files.hpp"
#include "report/profile_exports.hpp"

namespace kelvorine {

class ProfileExportBuilder {
 public:
  ProfileExportBuilder(const FunctionLocationsReader& reader, const CallstackCleanup& cleaner)
      : reader_(reader), cleaner_(cleaner) {}

  void add_peak_memory(const FlamegraphCallstacks& stacks);
  // The counts that runtime_flamegraph_lines keeps: a count on a CPU goes to the cpu samples,
  // any other status to the wait samples.
  void add_runtime_counts(const RuntimeCallstackCounts& counts);
  // One sample per sampled slice, oldest first, weighted by the slice's length in ms, with the
  // thread's status as the innermost frame.
  void add_thread_timelines(const Timeline<ThreadKey, CallstackWithStatus>& timelines);
  void set_times(uint64_t duration_ms, int64_t started_unix_ns);

  const ProfileExport& profile() const { return profile_; }

 private:
  std::vector<uint32_t> frames_of(const Callstack& callstack);
  uint32_t intern(FunctionId function, uint32_t line);
  uint32_t intern_named(std::string_view name);

  const FunctionLocationsReader& reader_;
  const CallstackCleanup& cleaner_;
  boost::unordered_flat_map<std::pair<FunctionId, uint32_t>, uint32_t> frame_index_;
  boost::unordered_flat_map<std::string, uint32_t> named_index_;
  ProfileExport profile_;
};

}  // namespace kelvorine
