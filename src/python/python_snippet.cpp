/*
 * Keeps the unhandled-KeyboardInterrupt mark unchanged across PyRun_String, whether or not the run
 * succeeds.
 */
#include "python/python_snippet.hpp"

#include "native/native.h"

namespace kelvorine {

PyObject* run_python_snippet(const char* source, PyObject* globals, PyObject* locals) {
  const int interrupted = kelvorine_get_unhandled_keyboard_interrupt();
  PyObject* result = PyRun_String(source, Py_file_input, globals, locals);
  kelvorine_set_unhandled_keyboard_interrupt(interrupted);
  return result;
}

}  // namespace kelvorine
