// What the page says about each thread timeline and each process beside its id: the thread's
// pthread id, kernel tid and names, and the program a process runs. Kept per timeline key from the
// snapshots as they come; a name seen once is kept when later snapshots no longer know it.
#pragma once

#include <cstdint>
#include <string>

#include <boost/unordered/unordered_flat_map.hpp>

#include "timeline/job_samples.hpp"
#include "timeline/process_sample.hpp"

namespace kelvorine {

struct ThreadLabel {
  ThreadId thread = 0;
  uint32_t kernel_tid = 0;
  std::string native_name;
  std::string python_name;
};

struct ThreadLabels {
  boost::unordered_flat_map<ThreadKey, ThreadLabel> threads;
  boost::unordered_flat_map<performance::ProcessUid, std::string> programs;

  // Records the ids and names of every thread of `sample` (keyed by its serial) and its program.
  void add(const ProcessPerformanceSample& sample);
};

}  // namespace kelvorine
