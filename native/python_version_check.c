/* Compiled against the interpreter's headers: tells whether they match the running version. */
#include <Python.h>

int c_code_check_python_version(int major, int minor) {
  return PY_MAJOR_VERSION == major && PY_MINOR_VERSION == minor;
}
