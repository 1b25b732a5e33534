/* C helpers compiled against the interpreter's (internal) headers. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when the headers this was compiled against are major.minor, else 0. */
int c_code_check_python_version(int major, int minor);

#ifdef __cplusplus
}
#endif

#include <Python.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The interpreter frame of PyEval_GetFrame(), or NULL when the thread runs no Python code. */
struct _PyInterpreterFrame* kelvorine_get_current_python_frame(void);

/* Reserves a new code-object extra slot and returns its index. `release` is called with the
 * slot's value when a code object whose slot is set is deallocated (NULL: nothing is called). */
Py_ssize_t kelvorine_get_python_code_index(freefunc release);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The interpreter's "ended by an uncaught KeyboardInterrupt" mark (exit by SIGINT after
 * finalisation). Read and written with the interpreter lock held. */
int kelvorine_get_unhandled_keyboard_interrupt(void);
void kelvorine_set_unhandled_keyboard_interrupt(int value);

#ifdef __cplusplus
}
#endif
