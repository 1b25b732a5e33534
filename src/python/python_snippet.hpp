// Running a short piece of Python source as file input, the way the profiler calls into the
// companion package.
#pragma once

#include <Python.h>

namespace kelvorine {

// Runs `source` as file input with `globals` and `locals`. Returns the result (a new reference),
// or nullptr with the exception pending. Requires the interpreter lock.
//
// The interpreter's "ended by an uncaught KeyboardInterrupt" mark is kept as it was: running
// code clears it (PyRun_String does, and so does importing a module for the first time), and a
// snippet run at exit (the job's report) would then make a program stopped by Ctrl-C exit with
// status 1 instead of by SIGINT, as it does without the profiler.
PyObject* run_python_snippet(const char* source, PyObject* globals, PyObject* locals);

}  // namespace kelvorine
