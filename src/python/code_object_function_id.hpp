// Function identities of code objects: computed once per code object, cached in a code-object
// extra slot as id + 1 (0 = not computed yet), and announced to the state thread.
#pragma once

#include <Python.h>

#include <string_view>

#include "callstack/callstack.hpp"
#include "callstack/linetable.hpp"
#include "base/export.hpp"
#include "core/registration_sink.hpp"

namespace kelvorine {

// The extra slot reserved at hook installation. Written once, with the interpreter lock held.
extern KELVORINE_HIDDEN Py_ssize_t PYCODE_INDEX;

// Computes, registers and caches the id of `code`. Requires the interpreter lock. Throws
// InternalError when the code object lacks a name or the slot cannot be written.
FunctionId set_code_object_function_id(PyCodeObject* code);

// A copy of `code`'s location table.
Linetable linetable_of(PyCodeObject* code);

}  // namespace kelvorine
