#include "state_thread/current_usage.hpp"

#include "state_thread/send_to_state_thread.hpp"
#include "core/thread_state.hpp"
#include "base/export.hpp"

namespace kelvorine {

Result<AllocatedMemory> query_allocated_memory() {
  NoTracking guard;
  if (!UPDATE_STATE->is_running()) return Error("memory tracking is not running");
  auto [reply, answer] = make_channel<AllocatedMemory>();
  if (!UPDATE_STATE->try_send(GetCurrentAllocatedMemoryCommand{std::move(reply)}))
    return Error("the memory state thread is gone");
  if (auto memory = answer.recv()) return *memory;
  return Error("the memory state thread did not answer");
}

}  // namespace kelvorine

// Diagnostics and tests: current and peak tracked bytes of the profiling run. Returns 0 on
// success, -1 when tracking is not running. (ctypes releases the interpreter lock around it.)
extern "C" KELVORINE_EXPORT int kelvorine_get_allocated_memory(uint64_t* current, uint64_t* peak) {
  auto memory = kelvorine::query_allocated_memory();
  if (!memory) return -1;
  *current = memory.value().current_allocated_bytes;
  *peak = memory.value().peak_allocated_bytes;
  return 0;
}
