/* The few CPython 3.11 internal layouts that frame tracking reads directly, as plain offsets so
 * that C++ code can use them without the interpreter's internal headers (the frame-chain reader in
 * src/core knows nothing of the interpreter). frame_access.c checks every value against the real
 * structures at compile time; the start-up check (frame_chain_layout_matches, src/python/own_frame_chain.cpp) checks them
 * against the running interpreter. */
#pragma once

/* _PyInterpreterFrame */
#define KELVORINE_FRAME_F_CODE_OFFSET 32
#define KELVORINE_FRAME_PREVIOUS_OFFSET 48
#define KELVORINE_FRAME_PREV_INSTR_OFFSET 56
#define KELVORINE_FRAME_OWNER_OFFSET 69
#define KELVORINE_FRAME_LOCALSPLUS_OFFSET 72
/* _PyInterpreterFrame.owner of a frame that lives inside a generator or coroutine object. */
#define KELVORINE_FRAME_OWNED_BY_GENERATOR 1
/* _PyCodeObjectExtra: a Py_ssize_t count, then that many pointer-sized slots. */
#define KELVORINE_CODE_EXTRA_SLOTS_OFFSET 8

/* PyThreadState */
#define KELVORINE_TSTATE_NEXT_OFFSET 8
#define KELVORINE_TSTATE_INTERP_OFFSET 16
#define KELVORINE_TSTATE_CFRAME_OFFSET 56
#define KELVORINE_TSTATE_THREAD_ID_OFFSET 152
#define KELVORINE_TSTATE_NATIVE_THREAD_ID_OFFSET 160
/* _PyCFrame */
#define KELVORINE_CFRAME_CURRENT_FRAME_OFFSET 8
/* PyInterpreterState.threads.head */
#define KELVORINE_INTERP_THREADS_HEAD_OFFSET 16

/* PyCodeObject */
#define KELVORINE_CODE_FIRSTLINENO_OFFSET 72
#define KELVORINE_CODE_FILENAME_OFFSET 112
#define KELVORINE_CODE_NAME_OFFSET 120
#define KELVORINE_CODE_LINETABLE_OFFSET 136
#define KELVORINE_CODE_FIRSTTRACEABLE_OFFSET 168
#define KELVORINE_CODE_EXTRA_OFFSET 176
#define KELVORINE_CODE_ADAPTIVE_OFFSET 184

/* str: PyASCIIObject (length, then a 32-bit state word: interned:2, kind:3, compact:1, ascii:1,
 * ready:1 from the lowest bit), PyCompactUnicodeObject (cached UTF-8 length and pointer); the
 * characters of a compact string follow the one or the other. */
#define KELVORINE_STR_LENGTH_OFFSET 16
#define KELVORINE_STR_STATE_OFFSET 32
#define KELVORINE_STR_ASCII_DATA_OFFSET 48
#define KELVORINE_STR_UTF8_LENGTH_OFFSET 48
#define KELVORINE_STR_UTF8_OFFSET 56
#define KELVORINE_STR_COMPACT_DATA_OFFSET 72
/* bytes: PyBytesObject */
#define KELVORINE_BYTES_SIZE_OFFSET 16
#define KELVORINE_BYTES_DATA_OFFSET 32
