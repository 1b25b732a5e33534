#include "core/process_snapshot.hpp"

#include <unistd.h>

#include <boost/unordered/unordered_flat_set.hpp>

#include "core/current_python_frames.hpp"

namespace kelvorine {

ProcessPerformanceSample build_process_sample(performance::ProcessUid process_uid,
                                              std::vector<std::pair<ThreadId, Callstack>> threads,
                                              const ThreadStatuses& statuses,
                                              const NativeThreadsIdentifier& identifier) {
  ProcessPerformanceSample sample;
  sample.process_uid = process_uid;
  boost::unordered_flat_set<ThreadId> python_threads;
  python_threads.reserve(threads.size());
  sample.callstacks.reserve(threads.size());
  for (auto& [thread, callstack] : threads) {
    python_threads.insert(thread);
    auto status = statuses.find(thread);
    sample.callstacks.push_back(
        {thread, std::move(callstack), status == statuses.end() ? ThreadStatus::Other : status->second});
  }

  for (const auto& [thread, status] : statuses) {
    if (python_threads.contains(thread)) continue;  // its status travels with its call stack
    FunctionId library = UNKNOWN_FUNCTION_ID;
    if (const LibraryId* known = identifier.find(thread)) {
      if (!known->has_value()) continue;  // one of the profiler's own threads
      library = **known;
    }
    sample.native_thread_status_counts[library][status] += 1.0f;
  }
  return sample;
}

ProcessPerformanceSample current_process() {
  const auto process_uid = static_cast<performance::ProcessUid>(static_cast<uint32_t>(getpid()));
  // The registry's lock and the identifier's are taken one after the other, never together.
  std::vector<std::pair<ThreadId, Callstack>> threads = ALL_THREAD_FRAMES->get_callstacks();
  Result<ThreadStatuses> statuses = get_thread_statuses();
  if (!statuses) statuses = ThreadStatuses{};
  NativeThreadsIdentifier identifier = NativeThreadsIdentifier::create();
  return build_process_sample(process_uid, std::move(threads), statuses.value(), identifier);
}

}  // namespace kelvorine
