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

// Caches `id`, computed and announced by a reader of the frame chain, in `code`'s extra slot (so
// the slot's release is sent when the code object goes). When the slot was set meanwhile, that
// announcement is released at once instead. Requires the interpreter lock.
void cache_code_object_function_id(PyCodeObject* code, FunctionId id);

// The free function of the extra slot, called by the interpreter with the slot's value when a
// code object whose slot is set is deallocated. When this process registered that code object, it
// tells the state thread that one code object of the function is gone (so that the names of
// functions a program compiles and drops do not pile up). Inherited code objects of a forked
// child were registered by the parent and are not released from the child.
void release_code_object_function_id(void* slot);

// Only in a freshly forked child: forget which code objects the parent registered.
void forget_code_object_registrations_after_fork();

// A copy of `code`'s location table.
Linetable linetable_of(PyCodeObject* code);

}  // namespace kelvorine
