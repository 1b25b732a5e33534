/* Accessors written against the interpreter's internal headers. */
#include <Python.h>
#include <stddef.h>

#include "internal/pycore_code.h"
#include "internal/pycore_frame.h"

#include "frame_layout.h"
#include "native.h"

_Static_assert(offsetof(_PyInterpreterFrame, f_code) == KELVORINE_FRAME_F_CODE_OFFSET, "f_code moved");
_Static_assert(offsetof(_PyInterpreterFrame, prev_instr) == KELVORINE_FRAME_PREV_INSTR_OFFSET, "prev_instr moved");
_Static_assert(offsetof(_PyInterpreterFrame, localsplus) == KELVORINE_FRAME_LOCALSPLUS_OFFSET, "localsplus moved");
/* The extra-slot array of a code object is private to codeobject.c: a Py_ssize_t count followed
 * by the slots, so the slots start one Py_ssize_t in. */
_Static_assert(sizeof(Py_ssize_t) == KELVORINE_CODE_EXTRA_SLOTS_OFFSET, "extra slots follow the count");

struct _PyInterpreterFrame* kelvorine_get_current_python_frame(void) {
  PyFrameObject* frame = PyEval_GetFrame(); /* borrowed */
  return frame == NULL ? NULL : frame->f_frame;
}

Py_ssize_t kelvorine_get_python_code_index(freefunc release) { return _PyEval_RequestCodeExtraIndex(release); }
