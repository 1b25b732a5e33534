// _kelvorine_setup: kelvorine_initialize and InitializationMode.
#include <Python.h>

#include "lib/exec_handover.hpp"
#include "lib/initialization_mode.hpp"
#include "lib/initialize.hpp"
#include "core/logging.hpp"
#include "python/python_entry.hpp"
#include "base/export.hpp"

namespace kelvorine {
namespace {

// "O!" accepts exactly one argument, positional or as mode=, and requires an instance of the
// InitializationMode type or a subtype; otherwise PyArg sets TypeError and nullptr is returned.
PyObject* kelvorine_initialize(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"mode", nullptr};
  PyObject* mode_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!:kelvorine_initialize", const_cast<char**>(keywords),
                                   initialization_mode_type(), &mode_obj))
    return nullptr;
  InitializationMode mode;
  // The result is not checked, because "O!" has already guaranteed an InitializationMode instance.
  initialization_mode_value(mode_obj, &mode);
  // The frame hook, the exit hook and the fork handlers belong to the main interpreter, which
  // profiles the whole process; a subinterpreter (whose start-up may import the package again)
  // runs with its own frames unobserved.
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    log_debug("kelvorine::setup", "Not initialising in a subinterpreter: the main interpreter is profiled");
    Py_RETURN_NONE;
  }
  // Capturing mode by reference is fine because python_entry runs the lambda before returning.
  return python_entry([&]() -> PyObject* {
    Status status = initialize(mode);
    if (!status) {
      // The whole error chain becomes the RuntimeError message; returning nullptr with the
      // exception set is how failure reaches Python.
      PyErr_SetString(PyExc_RuntimeError, status.error().chain().c_str());
      return nullptr;
    }
    Py_RETURN_NONE;
  });
}

PyObject* end_run_before_exec(PyObject*, PyObject*) {
  return python_entry([]() -> PyObject* {
    std::optional<InitializationMode> mode;
    // Without the lock: the state thread takes it to tell the user about the report.
    PyThreadState* saved = PyEval_SaveThread();
    try {
      mode = kelvorine::end_run_before_exec();
    } catch (...) {
      PyEval_RestoreThread(saved);
      throw;
    }
    PyEval_RestoreThread(saved);
    if (!mode) Py_RETURN_NONE;
    // The mode is returned as a plain int (0, 1 or 2), not as an InitializationMode instance.
    return PyLong_FromLong(static_cast<long>(*mode));
  });
}

PyMethodDef SETUP_METHODS[] = {
    {"kelvorine_initialize", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kelvorine_initialize)),
     METH_VARARGS | METH_KEYWORDS,
     "Minimal initialization, just enough that we can get some logging going in\ncase things go wrong, and to "
     "do some other initialization. Call from Python\non startup."},
    {"end_run_before_exec", end_run_before_exec, METH_NOARGS,
     "In the root process of a run, before it execs another program: finish the running job, remove\nthe "
     "run's IPC directory and its variables from the environment, and return the run's\nInitializationMode "
     "value. Returns None, doing nothing, in any other process."},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef SETUP_MODULE = {PyModuleDef_HEAD_INIT, "_kelvorine_setup", nullptr, -1, SETUP_METHODS};
std::atomic<bool> SETUP_CREATED{false};

}  // namespace
}  // namespace kelvorine

extern "C" KELVORINE_EXPORT PyObject* PyInit__kelvorine_setup() {
  using namespace kelvorine;
  // Both objects are fetched before the module is made, so if either fails the function returns
  // with their error already set.
  PyTypeObject* mode_type = initialization_mode_type();
  PyObject* error_type = internal_error_type();
  if (mode_type == nullptr || error_type == nullptr) return nullptr;
  PyObject* module = create_module_once(&SETUP_MODULE, SETUP_CREATED);
  if (module == nullptr) return nullptr;
  // PyModule_AddObject takes over a reference only when it succeeds, so these increfs give the
  // module references of its own.
  Py_INCREF(mode_type);
  Py_INCREF(error_type);
  if (PyModule_AddObject(module, "InitializationMode", reinterpret_cast<PyObject*>(mode_type)) < 0 ||
      PyModule_AddObject(module, "InternalError", error_type) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
