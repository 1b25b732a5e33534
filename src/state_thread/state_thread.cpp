#include "state_thread/state_thread.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/logging.hpp"
#include "core/sampled_functions.hpp"
#include "state_thread/tracker_state.hpp"
#include "core/thread_state.hpp"

namespace kelvorine {

namespace {
std::atomic<JobReporter> JOB_REPORTER{nullptr};

// Internal switch for testing a failed send in a real process (tests/test_memory_tracking.py): with
// __KELVORINE_STATE_THREAD_ENDS_AT_QUERY=1 the memory state thread ends when it receives its first
// memory query, dropping its end of the channel as a dead state thread would, and leaves the query
// unanswered. Read once, when the thread starts.
bool ends_at_first_query() {
  const char* value = std::getenv("__KELVORINE_STATE_THREAD_ENDS_AT_QUERY");
  return value != nullptr && std::string_view(value) == "1";
}
}  // namespace

void set_job_reporter(JobReporter reporter) { JOB_REPORTER.store(reporter, std::memory_order_release); }

void TrackerState::apply(TrackingCommandEnum& command) {
  std::visit(
      [this](auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, AddAllocationCommand> || std::is_same_v<T, AddMmapCommand> ||
                      std::is_same_v<T, AddReservationCommand>) {
          // Unknown fingerprints (registration not arrived, or never will) make the allocation
          // invisible.
          auto it = fingerprint_to_callstack_id.find(c.callstack_fingerprint);
          if (it == fingerprint_to_callstack_id.end()) return;
          if constexpr (std::is_same_v<T, AddAllocationCommand>) tracker.add_allocation(c.pid, c.address, c.size, it->second);
          else if constexpr (std::is_same_v<T, AddMmapCommand>) tracker.add_anon_mmap(c.pid, c.address, c.size, it->second);
          else tracker.add_reservation(c.pid, c.address, c.size, it->second);
        } else if constexpr (std::is_same_v<T, ReservationResidentCommand>) {
          tracker.set_reservation_resident(c.pid, c.address, c.resident);
        } else if constexpr (std::is_same_v<T, RemoveAllocationCommand>) {
          tracker.free_allocation(c.pid, c.address);
        } else if constexpr (std::is_same_v<T, RemoveMmapCommand>) {
          tracker.free_anon_mmap(c.pid, c.address, c.size);
        } else if constexpr (std::is_same_v<T, RegisterFunctionCommand>) {
          if (c.function == MAGIC_FUNCTION_NAME) magic_function_ids.insert(c.id);
          tracker.functions().insert(c.id, FunctionLocation{std::move(c.filename), std::move(c.function)});
          linetables.insert_or_assign(c.id, std::move(c.linetable));
          released_functions.registered(c.id);
        } else if constexpr (std::is_same_v<T, ReleaseFunctionCommand>) {
          released_functions.released(c.id);
          if (released_functions.round_due(tracker.functions().size() + tracker.interner().size()))
            drop_released_functions();
        } else if constexpr (std::is_same_v<T, RegisterCallstackCommand>) {
          CallstackId id = tracker.intern_callstack(c.callstack).first;
          fingerprint_to_callstack_id.insert_or_assign(c.fingerprint, id);
        } else if constexpr (std::is_same_v<T, ProcessEndedCommand>) {
          tracker.release_process(c.pid);
        } else if constexpr (std::is_same_v<T, ResetCommand>) {
          tracker.reset();
        } else if constexpr (std::is_same_v<T, GetCurrentAllocatedMemoryCommand>) {
          tracker.check_if_new_peak();
          AllocatedMemory answer{tracker.current_allocated_bytes(), tracker.peak_allocated_bytes()};
          if (c.reply.send(answer).has_value())
            log_error("kelvorine::memory::api",
                      "kelvorine: Notification of allocation size failed: the asking thread no longer waits for it");
          c.reply.reset();
        } else if constexpr (std::is_same_v<T, DumpCommand>) {
          // The end of a job: its report is written, stored, and the user told the outcome.
          // A fixed 10 ms grace period before a report is built, a moment for the program's
          // threads to finish the sends they were in when the job ended. Correctness does not
          // depend on it: commands queued behind this one are applied after the report. A job
          // whose report nobody receives is not kept waiting for allocations nobody will see.
          if (c.job && c.report_has_receiver)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          tracker.check_if_new_peak();
          if (JobReporter report_job = JOB_REPORTER.load(std::memory_order_acquire); c.job && report_job)
            report_job(*this, *c.job);
          if (c.done.send(Unit{}).has_value())
            log_error("kelvorine::memory::api",
                      "kelvorine: Notification of dumping to disk failed: the finishing thread no longer waits for it");
          c.job.reset();
        }
      },
      command);
}

size_t TrackerState::drop_released_functions() {
  std::vector<FunctionId> round = released_functions.take_round();
  if (round.empty()) return 0;
  // The call stacks that hold bytes now or at the peak, and the functions they name.
  boost::unordered_flat_set<CallstackId> holding;
  auto note = [&](size_t id, uint64_t bytes) {
    if (bytes != 0) holding.insert(static_cast<CallstackId>(id));
  };
  tracker.current_memory_usage().for_each(note);
  tracker.peak_memory_usage().for_each(note);
  boost::unordered_flat_set<FunctionId> named;
  tracker.interner().for_each([&](const Callstack& callstack, CallstackId id) {
    if (!holding.contains(id)) return;
    for (const CallSiteId& call : callstack.calls) named.insert(call.function);
  });
  boost::unordered_flat_set<FunctionId> dropped;
  for (FunctionId id : round) {
    if (named.contains(id) || magic_function_ids.contains(id) || SAMPLED_FUNCTIONS->contains(id)) continue;
    dropped.insert(id);
  }
  if (dropped.empty()) return 0;
  for (FunctionId id : dropped) linetables.erase(id);
  tracker.functions().retain_if([&](FunctionId id) { return !dropped.contains(id); });
  return dropped.size();
}

void run_parent_state_thread(ChannelReceiver<TrackingCommandEnum>& receiver) {
  NoTracking guard;  // for the life of the thread
  TrackerState state;
  const bool end_at_query = ends_at_first_query();
  while (std::optional<TrackingCommandEnum> command = receiver.recv()) {
    if (end_at_query && std::holds_alternative<GetCurrentAllocatedMemoryCommand>(*command)) {
      // The channel disconnects before the query's reply goes: once the asker sees no answer,
      // every send fails.
      { ChannelReceiver<TrackingCommandEnum> ended = std::move(receiver); }
      return;
    }
    state.apply(*command);
  }
}

}  // namespace kelvorine
