// The Python class InitializationMode: an instance carries one small integer (0, 1, 2).
#pragma once

#include <Python.h>

namespace kelvorine {

enum class InitializationMode : int {
  ParentProcessSingleJob = 0,
  ParentProcessMultipleJobs = 1,
  ChildProcessPostFork = 2,
};

// Ready type object (created once, under the interpreter lock); nullptr with an error set on failure.
PyTypeObject* initialization_mode_type();

// True and the value when `obj` is an InitializationMode instance.
bool initialization_mode_value(PyObject* obj, InitializationMode* out);

}  // namespace kelvorine
