// Direct reads of CPython 3.11 frame and code-object fields on the hook's hot path. Public
// structures (PyThreadState, _PyCFrame, PyCodeObject) come from the interpreter's headers; the
// two fields of the internal _PyInterpreterFrame are read at offsets that native/frame_access.c
// checks against the real layout at compile time.
#pragma once

#include <Python.h>

#include <cstdint>

#include "native/frame_layout.h"

namespace kelvorine {

inline PyCodeObject* frame_code(_PyInterpreterFrame* frame) {
  return *reinterpret_cast<PyCodeObject**>(reinterpret_cast<char*>(frame) + KELVORINE_FRAME_F_CODE_OFFSET);
}

// Address of the frame's prev_instr field (the sampler reads through it, fault-safely).
inline uint64_t frame_prev_instr_slot(_PyInterpreterFrame* frame) {
  return reinterpret_cast<uint64_t>(frame) + KELVORINE_FRAME_PREV_INSTR_OFFSET;
}

inline uint64_t frame_prev_instr(_PyInterpreterFrame* frame) {
  return *reinterpret_cast<uint64_t*>(frame_prev_instr_slot(frame));
}

// Local variable `index` of `frame` (arguments come first), borrowed; nullptr when unset.
inline PyObject* frame_local(_PyInterpreterFrame* frame, int index) {
  return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(frame) + KELVORINE_FRAME_LOCALSPLUS_OFFSET)[index];
}

inline uint64_t code_start(PyCodeObject* code) { return reinterpret_cast<uint64_t>(code->co_code_adaptive); }

// The innermost interpreter frame already running on this thread, or nullptr.
inline _PyInterpreterFrame* thread_current_frame(PyThreadState* tstate) {
  return tstate->cframe != nullptr ? tstate->cframe->current_frame : nullptr;
}

// Extra slot `index` of `code`, without locking or error reporting: 0 when there is no extra
// array or the index is not below its count.
inline uintptr_t read_code_extra(PyCodeObject* code, Py_ssize_t index) {
  auto* extra = static_cast<char*>(code->co_extra);
  if (extra == nullptr) return 0;
  Py_ssize_t count = *reinterpret_cast<Py_ssize_t*>(extra);
  if (!(index < count)) return 0;
  return reinterpret_cast<uintptr_t*>(extra + KELVORINE_CODE_EXTRA_SLOTS_OFFSET)[index];
}

}  // namespace kelvorine
