// Python text as UTF-8, and the pending Python exception as text, for error values and log lines.
#pragma once

#include <Python.h>

#include <string>

namespace kelvorine {

// Takes (and clears) the pending exception and returns "TypeName: message" (just the type name
// when the message is empty). Requires the interpreter lock. Without a pending exception the
// result is "unknown Python error".
std::string take_python_error_text();

// A str object as UTF-8, with what cannot be encoded (lone surrogates) replaced by U+FFFD.
std::string utf8_lossy(PyObject* text);

// The text of a Python object as UTF-8: str(obj), with anything unencodable (lone surrogates)
// replaced by U+FFFD. Returns false, with an exception pending, when str() itself fails.
bool python_str_utf8(PyObject* obj, std::string& out);

}  // namespace kelvorine
