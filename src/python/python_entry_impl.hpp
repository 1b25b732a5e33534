/*
 * Catches every C++ exception that leaves `body` and turns it into a pending Python exception,
 * returning nullptr.
 */
#pragma once

#include <exception>

#include "core/fatal.hpp"

namespace kelvorine {

template <typename F>
PyObject* python_entry(F&& body) noexcept {
  try {
    return body();
  } catch (const InternalError& e) {
    PyErr_SetString(internal_error_type(), e.what());
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
  }
  return nullptr;
}

}  // namespace kelvorine
