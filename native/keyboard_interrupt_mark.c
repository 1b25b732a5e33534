/* The interpreter's mark that the program ended with an uncaught KeyboardInterrupt: after
 * finalisation, the interpreter then ends the process by SIGINT. Running Python code (compiling
 * the source of a module imported for the first time, for one) clears it, so code that the
 * profiler runs at exit keeps it as it was. */
#include <Python.h>
#include "internal/pycore_pylifecycle.h"

#include "native.h"

int kelvorine_get_unhandled_keyboard_interrupt(void) { return _Py_UnhandledKeyboardInterrupt; }

void kelvorine_set_unhandled_keyboard_interrupt(int value) { _Py_UnhandledKeyboardInterrupt = value; }
