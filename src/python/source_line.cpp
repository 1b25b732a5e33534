#include "python/source_line.hpp"

#include <Python.h>

#include "python/gil.hpp"
#include "python/python_error_text.hpp"

namespace kelvorine {

Result<std::string> get_source_line(const std::string& filename, uint32_t line) {
  // Taking the lock of an interpreter that is gone or going would hang or crash this thread.
  if (!Py_IsInitialized() || _Py_IsFinalizing()) return Error("the Python interpreter is not running");
  GilGuard gil;
  // A caller that already held the lock may have an exception pending: keep it out of our way and
  // give it back afterwards.
  PyObject *saved_type, *saved_value, *saved_traceback;
  PyErr_Fetch(&saved_type, &saved_value, &saved_traceback);

  Result<std::string> result = Error("unknown Python error");
  PyObject* linecache = PyImport_ImportModule("linecache");
  PyObject* name = PyUnicode_DecodeUTF8(filename.data(), static_cast<Py_ssize_t>(filename.size()), "replace");
  PyObject* number = PyLong_FromUnsignedLong(line);
  PyObject* text = nullptr;
  if (linecache != nullptr && name != nullptr && number != nullptr) {
    text = PyObject_CallMethod(linecache, "getline", "OO", name, number);
  }
  std::string out;
  if (text != nullptr && python_str_utf8(text, out)) {
    result = std::move(out);
  } else {
    result = Error(take_python_error_text());
  }
  Py_XDECREF(text);
  Py_XDECREF(number);
  Py_XDECREF(name);
  Py_XDECREF(linecache);

  PyErr_Restore(saved_type, saved_value, saved_traceback);
  return result;
}

}  // namespace kelvorine
