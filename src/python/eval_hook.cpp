// The frame-evaluation hook: every Python call of the process passes through eval_wrapper, which
// keeps the calling thread's ThreadStack in step with its Python call stack.
//
// Hot path: one extra-slot read, one TLS read, a few relaxed stores. No allocation, no lock, and
// the interpreter lock is never released. The registry lock is taken only when a thread enters or
// leaves hooked Python code as a whole.
#include "python/eval_hook.hpp"

#include <Python.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "core/fatal.hpp"
#include "native/native.h"
#include "python/code_object_function_id.hpp"
#include "core/current_python_frames.hpp"
#include "python/frame_layout.hpp"
#include "python/gil.hpp"
#include "python/thread_names.hpp"
#include "core/thread_stack.hpp"
#include "core/thread_state.hpp"
#include "core/frame_chain.hpp"
#include "core/logging.hpp"
#include "python/own_frame_chain.hpp"
#include "base/export.hpp"

namespace kelvorine {

namespace {

// First sight of a code object: compute, register and cache its id. A failure is contained: the
// frame runs under the all-ones id and the computation is tried again next time. The frame may be
// entered with an exception pending (generator.throw), so the error indicator is preserved.
__attribute__((noinline)) FunctionId function_id_slow_path(PyCodeObject* code) {
  NoTracking guard;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  FunctionId id = UNKNOWN_FUNCTION_ID;
  try {
    id = set_code_object_function_id(code);
  } catch (...) {
    id = UNKNOWN_FUNCTION_ID;
  }
  PyErr_Restore(type, value, traceback);
  return id;
}

__attribute__((noinline, cold)) void register_thread(ThreadStack* stack, _PyInterpreterFrame* frame) {
  // The names are looked up at the thread's 1st, 2nd, 4th, 8th, ... entry: a native thread that
  // calls into Python over and over pays for it a logarithmic number of times.
  if (uint32_t n = ++stack->registrations; (n & (n - 1)) == 0) {
    NoTracking guard;
    record_current_thread_names(*stack, frame);
  }
  ALL_THREAD_FRAMES->register_current_thread(current_thread_stack_shared());
}

__attribute__((noinline, cold)) void unregister_thread() { ALL_THREAD_FRAMES->unregister_current_thread(); }

// Entering: the caller's entry gets the offset at which it called, the new frame gets an entry,
// the top pointers move to the new frame. `depth` is the stack's depth before the push.
inline void push_frame(ThreadStack* stack, uint16_t depth, _PyInterpreterFrame* prev, _PyInterpreterFrame* frame,
                       PyCodeObject* code, FunctionId id) {
  if (prev != nullptr && depth != 0 && depth - 1u < ENTRY_CAPACITY) {
    auto offset = static_cast<int32_t>(static_cast<uint32_t>(frame_prev_instr(prev) - code_start(frame_code(prev))));
    stack->entries[depth - 1].offset.store(offset, std::memory_order_relaxed);
  }
  if (depth < ENTRY_CAPACITY) {
    stack->entries[depth].function_id.store(id, std::memory_order_relaxed);
    stack->entries[depth].offset.store(std::max(code->co_firstlineno, 0), std::memory_order_relaxed);
  }
  stack->top_instr_slot.store(frame_prev_instr_slot(frame), std::memory_order_relaxed);
  stack->top_code_start.store(code_start(code), std::memory_order_relaxed);
  stack->depth.store(depth == MAX_DEPTH ? depth : depth + 1, std::memory_order_relaxed);
}

// Leaving: the top pointers return to the caller (when there is one and it is hooked); the thread
// leaves the registry when its outermost hooked frame returns.
inline void pop_frame(ThreadStack* stack, _PyInterpreterFrame* prev) {
  uint16_t depth = stack->depth.load(std::memory_order_relaxed);
  if (__builtin_expect(prev != nullptr && depth >= 2, 1)) {
    stack->top_instr_slot.store(frame_prev_instr_slot(prev), std::memory_order_relaxed);
    stack->top_code_start.store(code_start(frame_code(prev)), std::memory_order_relaxed);
    stack->depth.store(depth - 1, std::memory_order_relaxed);
  } else if (depth > 0) {
    stack->depth.store(depth - 1, std::memory_order_relaxed);
    if (depth == 1) unregister_thread();
  }
}

// Below the thread's C stack limit: fail the call with RecursionError rather than overflow the C
// stack. The frame is evaluated with the error thrown into it, so the interpreter unwinds and
// releases it exactly as for any exception raised at its start.
__attribute__((noinline, cold)) PyObject* refuse_deep_call(PyThreadState* tstate, _PyInterpreterFrame* frame) {
  PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded (C stack)");
  return _PyEval_EvalFrameDefault(tstate, frame, 1);
}

inline bool c_stack_exhausted(const ThreadStack* stack) {
  // The stack pointer itself: __builtin_frame_address would make the compiler set up a frame
  // pointer on the hot path.
  uintptr_t sp;
  asm("mov %%rsp, %0" : "=r"(sp));
  // One unsigned comparison covers both bounds: a stack pointer below the thread's stack wraps
  // around to a huge distance, one above it is farther away than the reserve.
  return sp - stack->c_stack_low < stack->c_stack_reserve;
}

// Everything that is not the common case: no stack yet (or torn down), a code object seen for the
// first time, or the thread entering hooked code as a whole (registration). Kept apart so that
// the fast path makes no call before the evaluation and needs few saved registers.
__attribute__((noinline)) PyObject* eval_wrapper_slow(PyThreadState* tstate, _PyInterpreterFrame* frame, int throwflag) {
  ThreadStack* stack = current_thread_stack();
  if (stack == nullptr) return _PyEval_EvalFrameDefault(tstate, frame, throwflag);
  if (c_stack_exhausted(stack)) return refuse_deep_call(tstate, frame);
  PyCodeObject* code = frame_code(frame);
  uintptr_t slot = read_code_extra(code, PYCODE_INDEX);
  FunctionId id = slot != 0 ? slot - 1 : function_id_slow_path(code);
  _PyInterpreterFrame* prev = thread_current_frame(tstate);
  uint16_t depth = stack->depth.load(std::memory_order_relaxed);
  push_frame(stack, depth, prev, frame, code, id);
  // Everything above is stored before the stack becomes visible (the registry lock orders it).
  if (depth == 0) register_thread(stack, frame);
  PyObject* result = _PyEval_EvalFrameDefault(tstate, frame, throwflag);
  pop_frame(stack, prev);
  return result;
}

PyObject* eval_wrapper(PyThreadState* tstate, _PyInterpreterFrame* frame, int throwflag) {
  ThreadStack* stack = detail::CURRENT_STACK;
  PyCodeObject* code = frame_code(frame);
  uintptr_t slot = read_code_extra(code, PYCODE_INDEX);
  // The interpreter has not yet made `frame` current, so this is the caller.
  _PyInterpreterFrame* prev = thread_current_frame(tstate);
  uint16_t depth = stack != nullptr ? stack->depth.load(std::memory_order_relaxed) : 0;
  // The common case: a known code object, called from a hooked frame whose entry and the new
  // frame's entry both fit (1 <= depth < capacity). The general push handles everything else.
  if (__builtin_expect(slot == 0 || prev == nullptr || depth - 1u >= ENTRY_CAPACITY - 1 || c_stack_exhausted(stack), 0))
    return eval_wrapper_slow(tstate, frame, throwflag);
  // Inlined with the checks above known true, the general push reduces to plain stores.
  push_frame(stack, depth, prev, frame, code, slot - 1);
  PyObject* result = _PyEval_EvalFrameDefault(tstate, frame, throwflag);
  pop_frame(stack, prev);
  return result;
}

}  // namespace

bool install_frame_tracking(bool chain_wanted) {
  fatal_assert(holds_the_gil(), "install_frame_tracking needs the interpreter lock");
  // The slot index is reserved before the hook goes in, so the hook never sees an unset index;
  // nothing can run Python in between, as this thread holds the interpreter lock.
  // The slot's free function tells the state thread when a function's code objects are gone.
  Py_ssize_t index = kelvorine_get_python_code_index(release_code_object_function_id);
  if (index < 0) {
    PyErr_Clear();
    fatal_error("Failed to reserve a code object extra slot");
  }
  PYCODE_INDEX = index;
  describe_chain_interpreter();
  // __KELVORINE_FRAME_LAYOUT_MISMATCH=1 (internal, for the tests of the fallback) takes the layout
  // check for failed.
  const char* mismatch = std::getenv("__KELVORINE_FRAME_LAYOUT_MISMATCH");
  const bool forced_mismatch = mismatch != nullptr && std::string_view(mismatch) == "1";
  const bool chain = chain_wanted && !forced_mismatch && frame_chain_layout_matches();
  if (chain) {
    FRAME_SOURCE.store(FrameSource::Chain, std::memory_order_relaxed);
    // Threads are found by the sampler through their stacks' registration; this one (which may
    // have had its stack since before the frames were chosen, or since the parent when forked) too.
    if (ThreadStack* stack = current_thread_stack()) {
      stack->set_names(native_thread_name(), "");
      ALL_THREAD_FRAMES->register_current_thread(current_thread_stack_shared());
    }
  } else {
    if (chain_wanted) log_info("kelvorine::python", "The interpreter's frame layout is not the expected one: the frame hook keeps the call stacks");
    _PyInterpreterState_SetEvalFrameFunc(PyInterpreterState_Main(), eval_wrapper);
  }

  PyCodeObject* test = PyCode_NewEmpty("test", "func", 1);  // never released
  if (test == nullptr) fatal_error("Setting/getting code object function IDs failed, please file a bug.");
  FunctionId id;
  {
    NoTracking guard;
    try {
      id = set_code_object_function_id(test);
    } catch (const InternalError&) {
      fatal_error("Setting/getting code object function IDs failed, please file a bug.");
    }
  }
  uintptr_t slot = read_code_extra(test, PYCODE_INDEX);
  if (slot == 0 || slot - 1 != id) fatal_error("Setting/getting code object function IDs failed, please file a bug.");
  return chain;
}

}  // namespace kelvorine

// The current line of the calling thread's innermost Python frame, or -1.
extern "C" KELVORINE_EXPORT int32_t kelvorine_get_current_line_number() {
  using namespace kelvorine;
  NoTracking guard;
  _PyInterpreterFrame* frame = kelvorine_get_current_python_frame();
  if (frame == nullptr) return -1;
  PyCodeObject* code = frame_code(frame);
  auto offset = static_cast<int32_t>(static_cast<int64_t>(frame_prev_instr(frame) - code_start(code)));
  return linetable_of(code).get_line_number(offset).value_or(-1);
}
