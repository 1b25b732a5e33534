// Shared plumbing of the Python-visible modules: the internal-error exception, the guard that
// turns C++ failures into Python exceptions, and the once-per-process module creation.
#pragma once

#include <Python.h>

#include <atomic>

namespace kelvorine {

// The Python exception raised when a fatal internal error surfaces in a call from Python. It
// derives from BaseException so that ordinary `except Exception` blocks in the program do not
// swallow it.
PyObject* internal_error_type();

// Runs `body` (returning a new reference or nullptr with a Python error set), turning an
// InternalError into the internal-error exception and any other C++ exception into RuntimeError.
template <typename F>
PyObject* python_entry(F&& body) noexcept;

// Creates `def`'s module unless it was already created in this process (then ImportError).
PyObject* create_module_once(PyModuleDef* def, std::atomic<bool>& created);

}  // namespace kelvorine

#include "python/python_entry_impl.hpp"
