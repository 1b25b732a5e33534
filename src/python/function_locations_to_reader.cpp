/*
 * Builds a FunctionLocationsReader whose file names can be shown under other labels. to_reader
 * collects the distinct file names of all registered functions. When the interpreter is running,
 * it passes them as the set `files` to a Python snippet that runs with __main__'s globals and a
 * fresh locals dict. The snippet fills `result` with the labels IPython gives cell file names and
 * `short` with paths relative to the longest sys.path entry that holds them. Both dicts are read
 * back as string maps for the reader; on any failure both stay empty and one error line is logged.
 */
#include "python/function_locations_to_reader.hpp"

#include <Python.h>

#include <boost/unordered/unordered_flat_set.hpp>

#include "core/logging.hpp"
#include "python/gil.hpp"
#include "python/python_error_text.hpp"
#include "python/python_snippet.hpp"

namespace kelvorine {

namespace {

// A non-None format_code_name result is turned into strings and joined with single spaces. Roots
// end in a separator and are tried longest first: for /a/b/c.py, the root /a/b/ wins over /a/ and
// gives c.py. A file that equals a root, or already has a label in `result`, gets no short name.
constexpr const char* DISPLAY_FILENAMES_SNIPPET =
    "\n"
    "result = {}\n"
    "try:\n"
    "    ishell = get_ipython()\n"
    "except NameError:\n"
    "    # Not in Jupyter\n"
    "    ishell = None\n"
    "if ishell is not None:\n"
    "    for filename in files:\n"
    "        updated = ishell.compile.format_code_name(filename)\n"
    "        if updated is not None:\n"
    "            result[filename] = \" \".join(map(str, updated))\n"
    // Each file's path below the longest import-path entry that holds it, for graph labels.
    // (Plain loops: the snippet's own names are locals, which a comprehension would not see.)
    "import os as _os, sys as _sys\n"
    "_roots = []\n"
    "for _entry in _sys.path:\n"
    "    if isinstance(_entry, str):\n"
    "        _roots.append(_os.path.join(_os.path.abspath(_entry), ''))\n"
    "_roots.sort(key=len, reverse=True)\n"
    "short = {}\n"
    "for filename in files:\n"
    "    if filename in result:\n"
    "        continue\n"
    "    for root in _roots:\n"
    "        if filename.startswith(root) and len(filename) > len(root):\n"
    "            short[filename] = filename[len(root):]\n"
    "            break\n";

// The snippet's two maps, kept apart: IPython labels in `display`, sys.path-relative names in
// `short_names`.
struct AskedFilenames {
  DisplayFilenames display;
  DisplayFilenames short_names;
};

PyObject* to_python_text(const std::string& s) {
  // "replace" lets a file name holding invalid UTF-8 still become a str, with bad bytes as U+FFFD,
  // so the whole request does not fail.
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

// Reads the str -> str dictionary `name` of `locals` into `out`; false with a Python error set
// when it is missing or holds anything else.
bool read_text_map(PyObject* locals, const char* name, DisplayFilenames& out) {
  PyObject* result = PyDict_GetItemString(locals, name);  // borrowed
  if (result == nullptr) {
    PyErr_SetString(PyExc_KeyError, "not found");
    return false;
  }
  if (!PyDict_Check(result)) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'PyDict'", Py_TYPE(result)->tp_name);
    return false;
  }
  PyObject *key, *value;
  Py_ssize_t position = 0;
  while (PyDict_Next(result, &position, &key, &value)) {
    if (!PyUnicode_Check(key) || !PyUnicode_Check(value)) {
      PyErr_Format(PyExc_TypeError, "'%s' must map str to str", name);
      return false;
    }
    std::string k, v;
    // Keys that differ only in lone surrogates become the same UTF-8 text; insert_or_assign then
    // keeps the later value.
    if (!python_str_utf8(key, k) || !python_str_utf8(value, v)) return false;
    out.insert_or_assign(std::move(k), std::move(v));
  }
  return true;
}

// Runs the snippet and converts its `result` and `short`; any Python failure is returned as its
// text. The caller holds the interpreter lock.
Result<AskedFilenames> ask_for_display_filenames(const boost::unordered_flat_set<std::string>& filenames) {
  PyObject* main_module = PyImport_AddModule("__main__");  // borrowed
  if (main_module == nullptr) return Error(take_python_error_text());
  // The snippet sees __main__'s names (get_ipython under IPython), while its own assignments go
  // into the fresh locals and leave __main__ unchanged.
  PyObject* globals = PyModule_GetDict(main_module);  // borrowed

  PyObject* locals = PyDict_New();
  PyObject* files = PySet_New(nullptr);
  if (locals == nullptr || files == nullptr) {
    Py_XDECREF(files);
    Py_XDECREF(locals);
    return Error(take_python_error_text());
  }
  // The error text is taken before files and locals are released, so the pending exception is read
  // first. Every failure after both exist goes through here to drop both references.
  auto fail = [&]() -> Result<AskedFilenames> {
    Error error(take_python_error_text());
    Py_DECREF(files);
    Py_DECREF(locals);
    return error;
  };
  for (const std::string& filename : filenames) {
    PyObject* name = to_python_text(filename);
    if (name == nullptr || PySet_Add(files, name) != 0) {
      Py_XDECREF(name);
      return fail();
    }
    Py_DECREF(name);
  }
  // The dict takes its own reference to `files`, so this function still releases its reference at
  // the end.
  if (PyDict_SetItemString(locals, "files", files) != 0) return fail();

  // The snippet's return value (None) is not needed; only the names it leaves in locals are read.
  PyObject* ran = run_python_snippet(DISPLAY_FILENAMES_SNIPPET, globals, locals);
  if (ran == nullptr) return fail();
  Py_DECREF(ran);

  AskedFilenames asked;
  if (!read_text_map(locals, "result", asked.display) || !read_text_map(locals, "short", asked.short_names))
    return fail();
  Py_DECREF(files);
  Py_DECREF(locals);
  return asked;
}

}  // namespace

FunctionLocationsReader to_reader(const HashingFunctionLocations& functions) {
  boost::unordered_flat_set<std::string> filenames;
  functions.for_each([&](FunctionId, const FunctionLocation& location) { filenames.insert(location.filename); });

  AskedFilenames names;
  // Starts as an error so that a stopped or finalizing interpreter reaches the log branch with
  // this text.
  Result<AskedFilenames> asked = Error("the Python interpreter is not running");
  if (Py_IsInitialized() && !_Py_IsFinalizing()) {
    GilGuard gil;
    PyObject *saved_type, *saved_value, *saved_traceback;
    // GilGuard reuses a lock the caller already holds, so an exception may already be pending. It
    // is set aside because take_python_error_text would consume it, and it is put back afterwards.
    PyErr_Fetch(&saved_type, &saved_value, &saved_traceback);
    asked = ask_for_display_filenames(filenames);
    PyErr_Restore(saved_type, saved_value, saved_traceback);
  }
  if (asked.ok()) {
    names = std::move(asked).value();
  } else {
    log_error("kelvorine::memory::api", "=kelvorine=: " + asked.error().chain());
  }
  // With empty maps, every file name is shown as it is.
  return FunctionLocationsReader(std::move(names.display), std::move(names.short_names), functions);
}

}  // namespace kelvorine
