#include "python/own_frame_chain.hpp"

#include <Python.h>

#include <string>

#include "core/fatal.hpp"
#include "core/frame_chain.hpp"
#include "core/registration_sink.hpp"
#include "core/thread_state.hpp"
#include "native/native.h"
#include "python/code_object_function_id.hpp"
#include "python/frame_layout.hpp"

namespace kelvorine {

namespace {

// The thread state the interpreter keeps for this thread (its first one, in whichever
// interpreter); 0 when the thread has none, or none of the main interpreter.
uint64_t own_main_thread_state() {
  PyThreadState* state = PyGILState_GetThisThreadState();
  if (state == nullptr) return 0;
  uint64_t interpreter = 0;
  read_value(PlainMemory{}, reinterpret_cast<uint64_t>(state) + KELVORINE_TSTATE_INTERP_OFFSET, interpreter);
  return interpreter == CHAIN_INTERPRETER.main_interpreter ? reinterpret_cast<uint64_t>(state) : 0;
}

// Runs where the interpreter runs pending calls (main thread, interpreter lock held): caches the
// id of a code object whose frame a sampled allocation met, and drops the reference taken then.
int cache_function_id_pending(void* raw) {
  auto* code = static_cast<PyCodeObject*>(raw);
  {
    NoTracking guard;
    if (auto description = describe_code(PlainMemory{}, reinterpret_cast<uint64_t>(code)))
      cache_code_object_function_id(code, function_id_of(*description));
  }
  Py_DECREF(code);
  return 0;
}

// A code object whose extra slot is not set: its id from the lookaside cache, or, at first sight,
// computed from its description and announced. With the interpreter lock held, the id goes into
// the cache, and a pending call caches it in the code object (which may allocate Python memory:
// never inside an allocation); without the lock, the announcement is made once per id and the id
// stays in the cache only (until a thread holding the lock caches it in the code object).
__attribute__((noinline, cold)) FunctionId uncached_function_id(uint64_t code, bool holds_gil) {
  if (auto known = CODE_ID_CACHE.find(PlainMemory{}, code)) return *known;
  NoTracking guard;
  if (!holds_gil) return describe_and_announce(PlainMemory{}, code);
  std::optional<CodeDescription> description = describe_code(PlainMemory{}, code);
  if (!description) return UNKNOWN_FUNCTION_ID;
  const FunctionId id = function_id_of(*description);
  calculate_and_register_function_id(description->filename, description->function, description->first_line,
                                     std::move(description->linetable));
  CODE_ID_CACHE.insert(PlainMemory{}, code, id);
  auto* object = reinterpret_cast<PyObject*>(code);
  Py_INCREF(object);
  if (Py_AddPendingCall(cache_function_id_pending, object) != 0) Py_DECREF(object);  // the frame holds another
  return id;
}

}  // namespace

std::optional<Callstack> own_chain_callstack() {
  if (PROFILING_BROKEN) return std::nullopt;
  const uint64_t state = own_main_thread_state();
  if (state == 0) return std::nullopt;
  current_thread_stack();  // the sampler finds the thread through its stack's registration
  const uint64_t top = thread_state_current_frame(PlainMemory{}, state);
  if (top == 0) return std::nullopt;
  const bool holds_gil = reinterpret_cast<uint64_t>(_PyThreadState_UncheckedGet()) == state;
  const int64_t index = CHAIN_INTERPRETER.code_index;
  Callstack callstack;
  chain_callstack(PlainMemory{}, top,
                  [&](const FrameRecord& frame) {
                    // A frame being cleared may hold a code object that is being deallocated (its
                    // extra array and names already freed): it is not looked into.
                    if (reinterpret_cast<const PyObject*>(frame.code)->ob_refcnt <= 0) return UNKNOWN_FUNCTION_ID;
                    if (auto id = cached_function_id(PlainMemory{}, frame.code, index)) return *id;
                    return uncached_function_id(frame.code, holds_gil);
                  },
                  callstack);
  if (callstack.calls.empty()) return std::nullopt;
  return callstack;
}

size_t own_chain_depth() {
  const uint64_t state = own_main_thread_state();
  if (state == 0) return 0;
  size_t depth = 0;
  walk_chain(PlainMemory{}, thread_state_current_frame(PlainMemory{}, state), CHAIN_WALK_LIMIT,
             [&](const FrameRecord&) { return ++depth, true; });
  return depth;
}

void describe_chain_interpreter() {
  CHAIN_INTERPRETER.main_interpreter = reinterpret_cast<uint64_t>(PyInterpreterState_Main());
  CHAIN_INTERPRETER.code_type = reinterpret_cast<uint64_t>(&PyCode_Type);
  CHAIN_INTERPRETER.str_type = reinterpret_cast<uint64_t>(&PyUnicode_Type);
  CHAIN_INTERPRETER.bytes_type = reinterpret_cast<uint64_t>(&PyBytes_Type);
  CHAIN_INTERPRETER.code_index = PYCODE_INDEX;
}

namespace {

template <class T>
bool field_is(uint64_t base, size_t offset, T expected) {
  T actual{};
  return read_value(PlainMemory{}, base + offset, actual) && actual == expected;
}

// The text that the reader gets from `text` equals its UTF-8 encoding. Read before the
// interpreter caches the encoding, so that a non-ASCII string is read from its characters.
bool str_reads_as(const char* utf8) {
  PyObject* text = PyUnicode_FromString(utf8);
  if (text == nullptr) return PyErr_Clear(), false;
  std::string read;
  bool same = read_str_utf8(PlainMemory{}, reinterpret_cast<uint64_t>(text), read) && read == utf8;
  Py_DECREF(text);
  return same;
}

}  // namespace

bool frame_chain_layout_matches() {
  PyThreadState* state = PyThreadState_Get();
  const auto address = reinterpret_cast<uint64_t>(state);
  PyInterpreterState* interpreter = PyThreadState_GetInterpreter(state);
  if (!field_is(address, KELVORINE_TSTATE_INTERP_OFFSET, reinterpret_cast<uint64_t>(interpreter)) ||
      !field_is(address, KELVORINE_TSTATE_NEXT_OFFSET, reinterpret_cast<uint64_t>(PyThreadState_Next(state))) ||
      !field_is(address, KELVORINE_TSTATE_THREAD_ID_OFFSET, static_cast<uint64_t>(PyThread_get_thread_ident())) ||
      !field_is(reinterpret_cast<uint64_t>(interpreter), KELVORINE_INTERP_THREADS_HEAD_OFFSET,
                reinterpret_cast<uint64_t>(PyInterpreterState_ThreadHead(interpreter))))
    return false;
  if (!str_reads_as("frame_chain") || !str_reads_as("caf\xc3\xa9") || !str_reads_as("\xe2\x82\xac\xf0\x9d\x84\x9e"))
    return false;

  // The chain from the thread state must be the frames the interpreter lists, with their code
  // objects, descriptions and last instructions.
  PyFrameObject* frame = PyEval_GetFrame();
  if (frame == nullptr) return false;
  Py_INCREF(frame);
  uint64_t top = thread_state_current_frame(PlainMemory{}, address);
  if (top != reinterpret_cast<uint64_t>(kelvorine_get_current_python_frame())) {
    Py_DECREF(frame);
    return false;
  }
  bool same = true;
  size_t frames = 0;
  walk_chain(PlainMemory{}, top, 10000, [&](const FrameRecord& record) {
    ++frames;
    PyCodeObject* code = frame != nullptr ? PyFrame_GetCode(frame) : nullptr;
    same = code != nullptr && record.code == reinterpret_cast<uint64_t>(code) &&
           frame_offset(record) == PyFrame_GetLasti(frame);  // both in bytes
    if (same) {
      std::optional<CodeDescription> description = describe_code(PlainMemory{}, record.code);
      const char* filename = PyUnicode_AsUTF8(code->co_filename);
      const char* name = PyUnicode_AsUTF8(code->co_name);
      same = description && filename != nullptr && name != nullptr && description->filename == filename &&
             description->function == name && description->first_line == code->co_firstlineno &&
             description->linetable == linetable_of(code);
    }
    Py_XDECREF(code);
    PyFrameObject* back = frame != nullptr ? PyFrame_GetBack(frame) : nullptr;
    Py_XDECREF(frame);
    frame = back;
    return same;
  });
  same = same && frames > 0 && frame == nullptr;
  Py_XDECREF(frame);
  PyErr_Clear();
  return same;
}

}  // namespace kelvorine
