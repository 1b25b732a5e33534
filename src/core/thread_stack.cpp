#include "core/thread_stack.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>

#include "core/current_python_frames.hpp"
#include "core/frame_chain.hpp"
#include "core/kernel_thread_ids.hpp"
#include "core/thread_state.hpp"

namespace kelvorine {

__thread ThreadStack* detail::CURRENT_STACK = nullptr;

namespace {

__thread bool STACK_TORN_DOWN __attribute__((tls_model("initial-exec"))) = false;

struct StackOwner {
  std::shared_ptr<ThreadStack> stack;
  ~StackOwner() {
    detail::CURRENT_STACK = nullptr;
    STACK_TORN_DOWN = true;
    // Read from frame chains, a thread is listed for as long as its stack lives.
    if (stack != nullptr && frames_from_chain()) ALL_THREAD_FRAMES->unregister_current_thread();
  }
};
thread_local StackOwner STACK_OWNER;

}  // namespace

ThreadStack* detail::create_current_thread_stack() {
  if (STACK_TORN_DOWN) return nullptr;
  NoTracking guard;
  STACK_OWNER.stack = std::make_shared<ThreadStack>();
  CURRENT_STACK = STACK_OWNER.stack.get();
  CURRENT_STACK->kernel_tid = static_cast<uint32_t>(syscall(SYS_gettid));
  record_current_kernel_thread_id();
  if (frames_from_chain()) ALL_THREAD_FRAMES->register_current_thread(STACK_OWNER.stack);
  return CURRENT_STACK;
}

namespace {
// Room kept at the low end of the stack for the evaluation that raises RecursionError, the
// handlers that catch it and the C code they call: a quarter of small stacks, at most 256 KiB.
constexpr size_t MAX_C_STACK_RESERVE = 256 * 1024;

size_t c_stack_reserve_for(size_t size) { return std::min(MAX_C_STACK_RESERVE, size / 4); }

struct CStackBounds {
  uintptr_t low = 0;
  size_t reserve = 0;
};

// The calling thread's stack as the thread library knows it (for the main thread: the mapping
// below the initial stack pointer, as large as the stack size limit allows).
CStackBounds own_c_stack_bounds() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return {};
  void* low = nullptr;
  size_t size = 0;
  int rc = pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_destroy(&attr);
  if (rc != 0 || low == nullptr || size == 0) return {};
  return {reinterpret_cast<uintptr_t>(low), c_stack_reserve_for(size)};
}
}  // namespace

namespace {
std::atomic<uint64_t> NEXT_STACK_SERIAL{1};
}  // namespace

ThreadStack::ThreadStack()
    : thread_id(pthread_self()), serial(NEXT_STACK_SERIAL.fetch_add(1, std::memory_order_relaxed)) {
  CStackBounds bounds = own_c_stack_bounds();
  c_stack_low = bounds.low;
  c_stack_reserve = bounds.reserve;
}

int32_t ThreadStack::get_current_bytecode_index(const MemoryReader& reader) const {
  uint64_t slot = top_instr_slot.load(std::memory_order_relaxed);
  if (slot == 0) return 0;
  auto read = reader.read_u64(slot);
  int64_t pointer = read ? static_cast<int64_t>(read.value()) : 0;
  if (pointer < 0) pointer = 0;
  auto start = static_cast<int64_t>(top_code_start.load(std::memory_order_relaxed));
  // Saturating subtraction, then clamped to the signed 32-bit range.
  int64_t difference;
  if (__builtin_sub_overflow(pointer, start, &difference))
    difference = start > 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  difference = std::clamp<int64_t>(difference, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
  return static_cast<int32_t>(difference);
}

Callstack ThreadStack::to_callstack(const MemoryReader& reader) const {
  Callstack callstack;
  uint16_t d = depth.load(std::memory_order_relaxed);
  if (d == 0) return callstack;
  size_t taken = std::min<size_t>(d, ENTRY_CAPACITY);
  callstack.calls.reserve(taken);
  for (size_t i = 0; i < taken; ++i) {
    callstack.calls.push_back({entries[i].function_id.load(std::memory_order_relaxed),
                               LineNumberInfo::bytecode_index(entries[i].offset.load(std::memory_order_relaxed))});
  }
  // The top frame carries its live offset; past the capacity the last entry is not the top frame
  // and keeps the offset stored when it called the frame above it.
  if (taken == d) callstack.calls.back().line_number = LineNumberInfo::bytecode_index(get_current_bytecode_index(reader));
  return callstack;
}

void ThreadStack::set_names(std::string native, std::string python) {
  std::lock_guard<std::mutex> lock(names_mutex_);
  // A name not known this time keeps the one recorded before.
  if (!native.empty()) names_.native = std::move(native);
  if (!python.empty()) names_.python = std::move(python);
}

ThreadStack::Names ThreadStack::names() const {
  std::lock_guard<std::mutex> lock(names_mutex_);
  return names_;
}

void ThreadStack::reset_after_fork() {
  kernel_tid = static_cast<uint32_t>(syscall(SYS_gettid));
  top_instr_slot.store(0, std::memory_order_relaxed);
  top_code_start.store(0, std::memory_order_relaxed);
  depth.store(0, std::memory_order_relaxed);
}

std::shared_ptr<ThreadStack> current_thread_stack_shared() { return STACK_OWNER.stack; }

std::optional<Callstack> current_thread_callstack() {
  ThreadStack* stack = current_thread_stack();
  if (stack == nullptr || stack->depth.load(std::memory_order_relaxed) == 0) return std::nullopt;
  return stack->to_callstack(MemoryReader::self());
}

}  // namespace kelvorine
