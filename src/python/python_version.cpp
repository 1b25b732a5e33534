/*
 * Keeps a lazily made copy of the interpreter's version text, built with tracking off; text that
 * is not valid UTF-8 is a fatal error.
 */
#include "python/python_version.hpp"

#include <Python.h>

#include "core/fatal.hpp"
#include "core/thread_state.hpp"
#include "core/process_lazy.hpp"
#include "base/utf8.hpp"

namespace kelvorine {

namespace {
constinit ProcessLazy<std::string> VERSION{[]() -> std::string* {
  NoTracking guard;
  const char* v = Py_GetVersion();
  if (!is_valid_utf8(v)) fatal_error("Python version string is not valid UTF-8");
  return new std::string(v);
}};
}  // namespace

const std::string& PYTHON_VERSION() { return VERSION.get(); }

}  // namespace kelvorine
