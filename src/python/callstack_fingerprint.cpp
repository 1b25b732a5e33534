#include "python/callstack_fingerprint.hpp"

#include <Python.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/fatal.hpp"
#include "callstack/linetable.hpp"
#include "native/native.h"
#include "core/thread_library.hpp"
#include "python/code_object_function_id.hpp"
#include "python/frame_layout.hpp"
#include "core/registration_sink.hpp"
#include "core/thread_stack.hpp"
#include "core/thread_state.hpp"
#include "core/frame_chain.hpp"
#include "callstack/function_id.hpp"
#include "python/own_frame_chain.hpp"
#include "python/python_error_text.hpp"
#include "base/export.hpp"

namespace kelvorine {

constinit ProcessLazy<FingerprintRegistry> LOCAL_PROCESS_FINGERPRINT_REGISTRY;

bool FingerprintRegistry::insert(const CallstackFingerprint& fingerprint) {
  std::lock_guard<std::mutex> lock(mutex_);
  return seen_.insert(fingerprint).second;
}

Callstack current_thread_callstack_or_library() {
  if (auto own = frames_from_chain() ? own_chain_callstack() : current_thread_callstack()) return std::move(*own);
  // No hooked Python frame: the one-frame stack of the library that started the thread (the
  // all-ones id for a thread not started through the shim, such as the first thread), or the empty
  // stack on the profiler's own threads.
  LibraryId library = current_thread_library();
  if (!library) return Callstack();
  return Callstack({CallSiteId{*library, LineNumberInfo::line_number(0)}});
}

CallstackFingerprint get_current_thread_callstack_fingerprint() {
  Callstack callstack = current_thread_callstack_or_library();
  CallstackFingerprint fingerprint = compute_fingerprint(callstack);
  if (LOCAL_PROCESS_FINGERPRINT_REGISTRY->insert(fingerprint)) {
    if (RegistrationSink* sink = registration_sink()) sink->register_callstack(fingerprint, std::move(callstack));
  }
  return fingerprint;
}

}  // namespace kelvorine

extern "C" KELVORINE_EXPORT uint64_t kelvorine_get_callstack_fingerprint() {
  kelvorine::NoTracking guard;
  kelvorine::CallstackFingerprint f = kelvorine::get_current_thread_callstack_fingerprint();
  return f.hash1 ^ f.hash2;
}

// Test oracle: the frame tracking must agree with the interpreter about the innermost frame and
// its current line. Ends the process with a fatal assertion otherwise.
extern "C" KELVORINE_EXPORT void kelvorine_assert_frame_correct() {
  using namespace kelvorine;
  NoTracking guard;
  ThreadStack* stack = current_thread_stack();
  fatal_assert(stack != nullptr, "the thread has a frame stack");
  std::optional<FunctionId> tracked;
  std::optional<int32_t> tracked_offset;
  if (frames_from_chain()) {
    // The chain's top frame, as the call stack of a sampled allocation carries it.
    std::optional<Callstack> own = own_chain_callstack();
    if (own && own_chain_depth() <= ENTRY_CAPACITY) {
      tracked = own->calls.back().function;
      tracked_offset = static_cast<int32_t>(own->calls.back().line_number.payload);
    }
  } else {
    uint16_t depth = stack->depth.load(std::memory_order_relaxed);
    if (depth > 0 && depth <= ENTRY_CAPACITY) tracked = stack->entries[depth - 1].function_id.load(std::memory_order_relaxed);
    tracked_offset = stack->get_current_bytecode_index(MemoryReader::self());
  }

  _PyInterpreterFrame* frame = kelvorine_get_current_python_frame();
  std::optional<FunctionId> actual;
  PyCodeObject* code = frame ? frame_code(frame) : nullptr;
  if (code != nullptr) {
    uintptr_t slot = read_code_extra(code, PYCODE_INDEX);
    if (slot != 0) actual = slot - 1;
    // Read from the chain, a function gets its cached id later than at its first call.
    else if (frames_from_chain()) actual = compute_function_id(utf8_lossy(code->co_filename), utf8_lossy(code->co_name), code->co_firstlineno);
  }
  if (tracked != actual) {
    std::string message = "frame tracking disagrees with the interpreter: tracked function " +
                          (tracked ? std::to_string(*tracked) : std::string("none")) + ", interpreter " +
                          (actual ? std::to_string(*actual) : std::string("none"));
    std::fprintf(stderr, "%s\n", message.c_str());
    std::abort();
  }
  if (code == nullptr) return;
  Linetable table = linetable_of(code);
  std::optional<int32_t> line = table.get_line_number(tracked_offset.value_or(0));
  int expected = PyFrame_GetLineNumber(PyEval_GetFrame());
  if (!line || *line != expected) {
    std::fprintf(stderr, "frame tracking disagrees with the interpreter: tracked line %s, interpreter line %d\n",
                 line ? std::to_string(*line).c_str() : "none", expected);
    std::abort();
  }
}
