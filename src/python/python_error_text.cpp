#include "python/python_error_text.hpp"

namespace kelvorine {

bool python_str_utf8(PyObject* obj, std::string& out) {
  PyObject* text = PyObject_Str(obj);
  if (text == nullptr) return false;
  PyObject* bytes = PyUnicode_AsEncodedString(text, "utf-8", "replace");
  Py_DECREF(text);
  if (bytes == nullptr) return false;
  out.assign(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
  Py_DECREF(bytes);
  return true;
}

std::string take_python_error_text() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return "unknown Python error";
  PyErr_NormalizeException(&type, &value, &traceback);
  std::string text = PyType_Check(type) ? reinterpret_cast<PyTypeObject*>(type)->tp_name : "exception";
  std::string message;
  if (value != nullptr) {
    if (!python_str_utf8(value, message)) {
      PyErr_Clear();
      message = "<message not printable>";
    }
  }
  if (!message.empty()) text += ": " + message;
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  return text;
}

}  // namespace kelvorine
