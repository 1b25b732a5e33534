/* Accessors written against the interpreter's internal headers. */
#include <Python.h>
#include <stddef.h>

#include "internal/pycore_code.h"
#include "internal/pycore_frame.h"
#include "internal/pycore_interp.h"

#include "frame_layout.h"
#include "native.h"

/* Each assertion stops the build if the interpreter's headers put a field anywhere other than the
   offset given by the plain constants in frame_layout.h. Without them, code that reads frames by
   raw offset would read the wrong field without any error. */
_Static_assert(offsetof(_PyInterpreterFrame, f_code) == KELVORINE_FRAME_F_CODE_OFFSET, "f_code moved");
_Static_assert(offsetof(_PyInterpreterFrame, previous) == KELVORINE_FRAME_PREVIOUS_OFFSET, "previous moved");
_Static_assert(offsetof(_PyInterpreterFrame, prev_instr) == KELVORINE_FRAME_PREV_INSTR_OFFSET, "prev_instr moved");
_Static_assert(offsetof(_PyInterpreterFrame, owner) == KELVORINE_FRAME_OWNER_OFFSET, "owner moved");
_Static_assert(offsetof(_PyInterpreterFrame, localsplus) == KELVORINE_FRAME_LOCALSPLUS_OFFSET, "localsplus moved");
/* This is not an offset: the owner value that marks a generator-owned frame must match too,
   because code comparing the owner field against the constant depends on it. */
_Static_assert(FRAME_OWNED_BY_GENERATOR == KELVORINE_FRAME_OWNED_BY_GENERATOR, "owner values changed");
/* The extra-slot array of a code object is private to codeobject.c: a Py_ssize_t count followed
 * by the slots, so the slots start one Py_ssize_t in. */
_Static_assert(sizeof(Py_ssize_t) == KELVORINE_CODE_EXTRA_SLOTS_OFFSET, "extra slots follow the count");

/* These are the thread-state fields used to walk the list of threads and to reach each thread's
   current frame through its cframe. */
_Static_assert(offsetof(PyThreadState, next) == KELVORINE_TSTATE_NEXT_OFFSET, "next moved");
_Static_assert(offsetof(PyThreadState, interp) == KELVORINE_TSTATE_INTERP_OFFSET, "interp moved");
_Static_assert(offsetof(PyThreadState, cframe) == KELVORINE_TSTATE_CFRAME_OFFSET, "cframe moved");
_Static_assert(offsetof(PyThreadState, thread_id) == KELVORINE_TSTATE_THREAD_ID_OFFSET, "thread_id moved");
_Static_assert(offsetof(PyThreadState, native_thread_id) == KELVORINE_TSTATE_NATIVE_THREAD_ID_OFFSET,
               "native_thread_id moved");
_Static_assert(offsetof(_PyCFrame, current_frame) == KELVORINE_CFRAME_CURRENT_FRAME_OFFSET, "current_frame moved");
/* offsetof takes a nested member designator here, which locates the list head inside the embedded
   threads struct. */
_Static_assert(offsetof(PyInterpreterState, threads.head) == KELVORINE_INTERP_THREADS_HEAD_OFFSET,
               "threads.head moved");

/* These are the code-object fields used to name a frame, to map its instruction to a line, and to
   reach its extra slots. */
_Static_assert(offsetof(PyCodeObject, co_firstlineno) == KELVORINE_CODE_FIRSTLINENO_OFFSET, "co_firstlineno moved");
_Static_assert(offsetof(PyCodeObject, co_filename) == KELVORINE_CODE_FILENAME_OFFSET, "co_filename moved");
_Static_assert(offsetof(PyCodeObject, co_name) == KELVORINE_CODE_NAME_OFFSET, "co_name moved");
_Static_assert(offsetof(PyCodeObject, co_linetable) == KELVORINE_CODE_LINETABLE_OFFSET, "co_linetable moved");
_Static_assert(offsetof(PyCodeObject, _co_firsttraceable) == KELVORINE_CODE_FIRSTTRACEABLE_OFFSET,
               "_co_firsttraceable moved");
_Static_assert(offsetof(PyCodeObject, co_extra) == KELVORINE_CODE_EXTRA_OFFSET, "co_extra moved");
_Static_assert(offsetof(PyCodeObject, co_code_adaptive) == KELVORINE_CODE_ADAPTIVE_OFFSET, "co_code_adaptive moved");

_Static_assert(offsetof(PyASCIIObject, length) == KELVORINE_STR_LENGTH_OFFSET, "str length moved");
_Static_assert(offsetof(PyASCIIObject, state) == KELVORINE_STR_STATE_OFFSET, "str state moved");
/* An ASCII-only compact string keeps its characters right after the PyASCIIObject header, so the
   header's size is the data offset. Other compact strings start after PyCompactUnicodeObject. */
_Static_assert(sizeof(PyASCIIObject) == KELVORINE_STR_ASCII_DATA_OFFSET, "ASCII data moved");
_Static_assert(offsetof(PyCompactUnicodeObject, utf8_length) == KELVORINE_STR_UTF8_LENGTH_OFFSET, "utf8_length moved");
_Static_assert(offsetof(PyCompactUnicodeObject, utf8) == KELVORINE_STR_UTF8_OFFSET, "utf8 moved");
_Static_assert(sizeof(PyCompactUnicodeObject) == KELVORINE_STR_COMPACT_DATA_OFFSET, "compact data moved");
_Static_assert(offsetof(PyVarObject, ob_size) == KELVORINE_BYTES_SIZE_OFFSET, "ob_size moved");
_Static_assert(offsetof(PyBytesObject, ob_sval) == KELVORINE_BYTES_DATA_OFFSET, "ob_sval moved");

/* PyEval_GetFrame returns a borrowed frame object, so no reference is taken or dropped here. */
struct _PyInterpreterFrame* kelvorine_get_current_python_frame(void) {
  PyFrameObject* frame = PyEval_GetFrame(); /* borrowed */
  return frame == NULL ? NULL : frame->f_frame;
}

/* Forwards to the interpreter's code-extra index request, and each call reserves a new index. */
Py_ssize_t kelvorine_get_python_code_index(freefunc release) { return _PyEval_RequestCodeExtraIndex(release); }
