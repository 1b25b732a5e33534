#include "python/thread_names.hpp"

#include <sys/prctl.h>

#include <cstring>

#include "python/frame_layout.hpp"

namespace kelvorine {

namespace {

std::string native_thread_name() {
  char name[17] = {};
  if (prctl(PR_GET_NAME, name, 0, 0, 0) != 0) return {};
  return std::string(name, strnlen(name, 16));
}

// threading's module dictionary, when the module has been imported (borrowed).
PyObject* threading_namespace() {
  PyObject* modules = PySys_GetObject("modules");  // no fatal error while the interpreter ends
  if (modules == nullptr || !PyDict_Check(modules)) return nullptr;
  PyObject* module = PyDict_GetItemString(modules, "threading");
  return module != nullptr && PyModule_Check(module) ? PyModule_GetDict(module) : nullptr;
}

std::string plain_name_attribute(PyObject* thread) {
  PyTypeObject* type = Py_TYPE(thread);
  if (type->tp_getattro != PyObject_GenericGetAttr) return {};
  PyObject* key = PyUnicode_InternFromString("_name");
  if (key == nullptr) return {};
  std::string text;
  if (_PyType_Lookup(type, key) == nullptr) {
    if (PyObject* name = PyObject_GenericGetAttr(thread, key)) {
      Py_ssize_t size = 0;
      if (PyUnicode_Check(name)) {
        if (const char* utf8 = PyUnicode_AsUTF8AndSize(name, &size)) text.assign(utf8, static_cast<size_t>(size));
      }
      Py_DECREF(name);
    }
  }
  Py_DECREF(key);
  return text;
}

// The threading.Thread object of the calling thread (borrowed), or nullptr.
PyObject* current_thread_object(PyObject* threading, _PyInterpreterFrame* frame) {
  PyObject* thread_type = PyDict_GetItemString(threading, "Thread");
  if (thread_type == nullptr || !PyType_Check(thread_type)) return nullptr;
  PyCodeObject* code = frame_code(frame);
  if (code->co_argcount >= 1 && PyUnicode_Check(code->co_name) &&
      PyUnicode_CompareWithASCIIString(code->co_name, "_bootstrap") == 0) {
    PyObject* self = frame_local(frame, 0);
    if (self != nullptr && PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(thread_type))) return self;
  }
  PyObject* active = PyDict_GetItemString(threading, "_active");
  if (active == nullptr || !PyDict_CheckExact(active)) return nullptr;
  PyObject* ident = PyLong_FromUnsignedLong(PyThread_get_thread_ident());
  if (ident == nullptr) return nullptr;
  PyObject* thread = PyDict_GetItemWithError(active, ident);
  Py_DECREF(ident);
  return thread != nullptr && PyObject_TypeCheck(thread, reinterpret_cast<PyTypeObject*>(thread_type)) ? thread
                                                                                                       : nullptr;
}

std::string python_thread_name(_PyInterpreterFrame* frame) {
  PyObject* threading = threading_namespace();
  if (threading == nullptr) return {};
  PyObject* thread = current_thread_object(threading, frame);
  return thread != nullptr ? plain_name_attribute(thread) : std::string();
}

}  // namespace

void record_current_thread_names(ThreadStack& stack, _PyInterpreterFrame* frame) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  std::string python = python_thread_name(frame);
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
  stack.set_names(native_thread_name(), std::move(python));
}

}  // namespace kelvorine
