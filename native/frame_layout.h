/* The few CPython 3.11 internal layouts the frame hook reads directly, as plain offsets so that
 * C++ code can use them without the interpreter's internal headers. frame_access.c checks every
 * value against the real structures at compile time. */
#pragma once

/* _PyInterpreterFrame */
#define KELVORINE_FRAME_F_CODE_OFFSET 32
#define KELVORINE_FRAME_PREV_INSTR_OFFSET 56
#define KELVORINE_FRAME_LOCALSPLUS_OFFSET 72
/* _PyCodeObjectExtra: a Py_ssize_t count, then that many pointer-sized slots. */
#define KELVORINE_CODE_EXTRA_SLOTS_OFFSET 8
