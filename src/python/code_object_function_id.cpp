#include "python/code_object_function_id.hpp"
#include "python/python_error_text.hpp"
#include "core/registration_sink.hpp"

#include <string>

#include "core/fatal.hpp"
#include "callstack/function_id.hpp"

namespace kelvorine {

Py_ssize_t PYCODE_INDEX = -1;

Linetable linetable_of(PyCodeObject* code) {
  Linetable table;
  table.first_line = code->co_firstlineno;
  if (code->co_linetable != nullptr && PyBytes_Check(code->co_linetable))
    table.bytes.assign(PyBytes_AS_STRING(code->co_linetable), PyBytes_GET_SIZE(code->co_linetable));
  return table;
}

FunctionId set_code_object_function_id(PyCodeObject* code) {
  if (code->co_filename == nullptr || !PyUnicode_Check(code->co_filename))
    throw InternalError("code object has no file name");
  if (code->co_name == nullptr || !PyUnicode_Check(code->co_name)) throw InternalError("code object has no name");
  std::string filename = utf8_lossy(code->co_filename);
  std::string function = utf8_lossy(code->co_name);
  FunctionId id = calculate_and_register_function_id(filename, function, code->co_firstlineno, linetable_of(code));
  uintptr_t slot = id == UNKNOWN_FUNCTION_ID ? id : id + 1;
  if (_PyCode_SetExtra(reinterpret_cast<PyObject*>(code), PYCODE_INDEX, reinterpret_cast<void*>(slot)) != 0) {
    PyErr_Clear();
    throw InternalError("failed to store the function id in the code object's extra slot");
  }
  return id;
}

}  // namespace kelvorine
