#include "python/python_entry.hpp"

#include <string>

namespace kelvorine {

PyObject* internal_error_type() {
  // Created under the interpreter lock, once; kept for the life of the process.
  static PyObject* type = PyErr_NewExceptionWithDoc(
      "_kelvorine_setup.InternalError",
      "A fatal internal error of the profiler; profiling has been switched off.", PyExc_BaseException, nullptr);
  return type;
}

PyObject* create_module_once(PyModuleDef* def, std::atomic<bool>& created) {
  if (created.exchange(true)) {
    PyErr_SetString(PyExc_ImportError,
                    (std::string("module ") + def->m_name + " may only be initialized once per process").c_str());
    return nullptr;
  }
  return PyModule_Create(def);
}

}  // namespace kelvorine
