/*
 * Converts Python text and the pending exception to UTF-8 std::string. utf8_lossy is the base that
 * python_str_utf8 and take_python_error_text share, so every path copes with lone surrogates.
 */
#include "python/python_error_text.hpp"

#include "base/utf8.hpp"

namespace kelvorine {

std::string utf8_lossy(PyObject* text) {
  Py_ssize_t size = 0;
  if (const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size)) return std::string(utf8, size);
  PyErr_Clear();  // lone surrogates: encode character by character
  std::string out;
  Py_ssize_t length = PyUnicode_GetLength(text);
  for (Py_ssize_t i = 0; i < length; ++i) {
    Py_UCS4 c = PyUnicode_ReadChar(text, i);
    append_utf8(out, c >= 0xd800 && c <= 0xdfff ? char32_t{0xfffd} : static_cast<char32_t>(c));
  }
  return out;
}

bool python_str_utf8(PyObject* obj, std::string& out) {
  PyObject* text = PyObject_Str(obj);
  if (text == nullptr) return false;
  out = utf8_lossy(text);
  Py_DECREF(text);
  return true;
}

std::string take_python_error_text() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return "unknown Python error";
  // Normalizing turns a lazily stored value, such as a bare string, into an exception instance, so
  // that str() gives its message.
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
