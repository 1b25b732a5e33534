// Each thread's stack of hooked Python frames.
//
// The owning thread updates its stack with plain (relaxed) stores on every call, holding the
// interpreter lock; the sampler reads it from another thread without any lock. A racing read may
// see a momentarily inconsistent stack, which is accepted; it is never unsafe because:
//   - the entry array is allocated once and never moves;
//   - the stack stays alive through shared ownership while the registry or a reader holds it;
//   - the one pointer into interpreter memory (top_instr_slot) is only read through the kernel.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "callstack/callstack.hpp"
#include "core/memory_reader.hpp"
#include "base/export.hpp"

namespace kelvorine {

inline constexpr size_t ENTRY_CAPACITY = 2000;
inline constexpr uint16_t MAX_DEPTH = 0xffff;

struct FrameEntry {
  std::atomic<uint64_t> function_id{UNKNOWN_FUNCTION_ID};
  std::atomic<int32_t> offset{0};
};
static_assert(sizeof(FrameEntry) == 16);

class ThreadStack {
 public:
  ThreadStack();
  ThreadStack(const ThreadStack&) = delete;
  ThreadStack& operator=(const ThreadStack&) = delete;

  // Address of the innermost hooked frame's prev_instr field (0: none entered yet), and the
  // address of that frame's first code unit.
  std::atomic<uint64_t> top_instr_slot{0};
  std::atomic<uint64_t> top_code_start{0};
  // Allocated with the stack, never grown, shrunk or moved.
  FrameEntry entries[ENTRY_CAPACITY];
  std::atomic<uint16_t> depth{0};
  pthread_t thread_id;
  // Never reused within a process: the thread library hands a new thread the pthread id of one
  // that ended, and the kernel may hand it the same tid, but every stack gets the next serial.
  const uint64_t serial;
  uint32_t kernel_tid = 0;  // gettid() of the owning thread, set when the stack is made
  uint32_t registrations = 0;  // entries into hooked Python code as a whole; the owner's only
  // The C stack guard. With a frame-evaluation hook installed every Python call recurses in C,
  // so deep recursion that the interpreter would run inline could overflow the C stack. A hooked
  // call whose stack pointer lies in [c_stack_low, c_stack_low + c_stack_reserve) raises
  // RecursionError instead. c_stack_low is the lowest usable address of the thread's own stack;
  // a stack pointer outside that stack (a stack the program made itself, with makecontext or
  // sigaltstack) is never refused, as nothing is known about its size. Both 0: stack unknown.
  uintptr_t c_stack_low = 0;
  uintptr_t c_stack_reserve = 0;

  // The thread's names as last recorded: by the owning thread when it enters hooked Python code
  // (never on the per-call path) and at report time. Read by the sampler under the same lock.
  struct Names {
    std::string native;  // the kernel's 15-byte comm
    std::string python;  // threading.Thread.name
  };
  void set_names(std::string native, std::string python);
  Names names() const;

  // Live byte offset of the top frame's current instruction.
  int32_t get_current_bytecode_index(const MemoryReader& reader) const;

  // The call stack of this thread: empty when depth is 0 (as the sampler wants it).
  Callstack to_callstack(const MemoryReader& reader) const;

  // Fork: the forking thread's frames are not tracked on in the child.
  void reset_after_fork();

 private:
  mutable std::mutex names_mutex_;
  Names names_;  // guarded by names_mutex_
};

namespace detail {
// Hot path: a raw pointer in initial-exec TLS (`__thread`, so no TLS wrapper call), read on every
// hooked call. The owning shared_ptr lives in a separate thread_local, touched only at creation and
// at thread exit. Initial-exec is right because the library is preloaded; when it is merely
// imported, this one pointer and two flags fit the loader's static TLS reserve.
extern __thread ThreadStack* CURRENT_STACK KELVORINE_HIDDEN __attribute__((tls_model("initial-exec")));
ThreadStack* create_current_thread_stack();
}  // namespace detail

// The calling thread's stack, created on first use (the creation is not tracked as an allocation
// of the program). nullptr once the thread's storage has been torn down.
inline ThreadStack* current_thread_stack() {
  ThreadStack* stack = detail::CURRENT_STACK;
  if (__builtin_expect(stack != nullptr, 1)) return stack;
  return detail::create_current_thread_stack();
}

// A shared handle on the calling thread's stack (it must exist).
std::shared_ptr<ThreadStack> current_thread_stack_shared();

// The calling thread's own call stack, or nothing when it is outside hooked Python code.
std::optional<Callstack> current_thread_callstack();

}  // namespace kelvorine
