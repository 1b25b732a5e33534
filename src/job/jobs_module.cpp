#include "job/jobs_module.hpp"

#include <optional>
#include <string>

#include "core/configuration.hpp"
#include "core/fatal.hpp"
#include "job/job_lifecycle.hpp"
#include "python/python_entry.hpp"
#include "job/termination_signals.hpp"
#include "native/native.h"
#include "python/python_error_text.hpp"
#include "state_thread/send_to_state_thread.hpp"
#include "core/thread_state.hpp"

namespace kelvorine {

namespace {

// Releases the interpreter lock for a scope (so other Python threads run while we wait) and takes
// it back on every way out, exceptions included.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// The argument as a str, or a TypeError naming it.
bool text_argument(const char* function, const char* name, PyObject* value, std::string& out) {
  if (!PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be str, not %.200s", function, name, Py_TYPE(value)->tp_name);
    return false;
  }
  out = utf8_lossy(value);
  return true;
}

// None, or anything os.fspath accepts (str, bytes, path-like), as filesystem bytes.
bool path_argument(const char* function, const char* name, PyObject* value, std::optional<std::string>& out) {
  if (value == nullptr || value == Py_None) return true;
  PyObject* bytes = nullptr;
  if (PyUnicode_FSConverter(value, &bytes) == 0) {
    PyObject *type, *error, *traceback;
    PyErr_Fetch(&type, &error, &traceback);
    PyErr_NormalizeException(&type, &error, &traceback);
    PyErr_Format(type, "%s() argument '%s': %S", function, name, error);
    Py_XDECREF(type);
    Py_XDECREF(error);
    Py_XDECREF(traceback);
    return false;
  }
  out = std::string(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
  Py_DECREF(bytes);
  return true;
}

PyObject* py_set_job_id(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"job_id", nullptr};
  PyObject* job_id = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:set_job_id", const_cast<char**>(keywords), &job_id)) return nullptr;
  std::string id;
  if (!text_argument("set_job_id", "job_id", job_id, id)) return nullptr;
  return python_entry([&]() -> PyObject* {
    set_job_id(std::move(id));
    Py_RETURN_NONE;
  });
}

PyObject* py_set_output_path(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"output_path", nullptr};
  PyObject* output_path = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:set_output_path", const_cast<char**>(keywords), &output_path))
    return nullptr;
  std::optional<std::string> path;
  if (!path_argument("set_output_path", "output_path", output_path, path)) return nullptr;
  return python_entry([&]() -> PyObject* {
    set_output_path(std::move(path));
    Py_RETURN_NONE;
  });
}

PyObject* py_start_job(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"job_id", "output_path", nullptr};
  PyObject* job_id = nullptr;
  PyObject* output_path = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:start_job", const_cast<char**>(keywords), &job_id, &output_path))
    return nullptr;
  std::string id;
  std::optional<std::string> path;
  if (!text_argument("start_job", "job_id", job_id, id) || !path_argument("start_job", "output_path", output_path, path))
    return nullptr;
  return python_entry([&]() -> PyObject* {
    Status started = [&] {
      GilRelease unlocked;
      return start_job(std::move(id), std::move(path));
    }();
    if (!started) {
      PyErr_SetString(PyExc_RuntimeError, started.error().message().c_str());
      return nullptr;
    }
    // A job of the program's own has no exit hook of ours to wait for a terminating signal's
    // report; the first one registers the wait (programs without jobs keep their atexit list).
    static const bool EXIT_WAIT_REGISTERED = (register_termination_wait_at_exit(), true);
    (void)EXIT_WAIT_REGISTERED;
    Py_RETURN_NONE;
  });
}

// Writing the report runs Python code of ours on the memory state thread (source lines through
// linecache, first imports, the result snippet), and running code clears the interpreter's mark
// that the program ended by an uncaught KeyboardInterrupt. The mark is the program's: it is put
// back, so that a program stopped by Ctrl-C still ends by SIGINT after its report.
class KeyboardInterruptMarkKept {
 public:
  KeyboardInterruptMarkKept() : mark_(kelvorine_get_unhandled_keyboard_interrupt()) {}
  ~KeyboardInterruptMarkKept() { kelvorine_set_unhandled_keyboard_interrupt(mark_ != 0 || interrupted_); }
  KeyboardInterruptMarkKept(const KeyboardInterruptMarkKept&) = delete;
  KeyboardInterruptMarkKept& operator=(const KeyboardInterruptMarkKept&) = delete;

  // The program was interrupted meanwhile: it ends by SIGINT as well.
  void set_interrupted() { interrupted_ = true; }

 private:
  int mark_;
  bool interrupted_ = false;
};

PyObject* py_finish_job(PyObject*, PyObject*) {
  if (PROFILING_BROKEN) Py_RETURN_NONE;
  return python_entry([]() -> PyObject* {
    KeyboardInterruptMarkKept mark;
    {
      GilRelease unlocked;
      finish_job();
    }
    Py_RETURN_NONE;
  });
}

// The exit hook of single-job mode (kelvorine.api._finish_job is this function itself: no Python
// frame of ours runs at exit, where a signal's exception could cut the report short). The report
// is written whatever signals come meanwhile; a Ctrl-C then ends the process by SIGINT, with no
// traceback, the way the interpreter ends a program interrupted by it. A terminating signal whose
// thread is writing the report already gets to end the process itself.
PyObject* py_finish_job_at_exit(PyObject*, PyObject*) {
  return python_entry([]() -> PyObject* {
    KeyboardInterruptMarkKept mark;
    {
      GilRelease unlocked;
      if (!PROFILING_BROKEN) finish_job();
      wait_for_termination_before_finalization();
    }
    // The handlers of the signals that came while we waited run now, as they would at the
    // program's next line; only an interruption by the default SIGINT handler is taken over.
    if (PyErr_CheckSignals() != 0) {
      if (!PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) return nullptr;
      PyErr_Clear();
      mark.set_interrupted();
    }
    Py_RETURN_NONE;
  });
}

// Sets `key` to a new reference `value`; false with an exception pending on failure.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
  if (value == nullptr) return false;
  int rc = PyDict_SetItemString(dict, key, value);
  Py_DECREF(value);
  return rc == 0;
}

PyObject* text(const std::string& value) {
  return PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "replace");
}

PyObject* py_job_status(PyObject*, PyObject*) {
  return python_entry([]() -> PyObject* {
    JobStatus status;
    {
      GilRelease unlocked;
      status = job_status();
    }
    NoTracking guard;
    PyObject* result = PyDict_New();
    if (result == nullptr) return nullptr;
    bool ok = set_item(result, "in_job", PyBool_FromLong(status.in_job));
    if (ok && status.in_job) {
      ok = set_item(result, "id", text(status.id)) &&
           set_item(result, "peak_memory_kb", PyLong_FromUnsignedLongLong(status.peak_memory_kb)) &&
           set_item(result, "download_key", text(status.download_key)) &&
           set_item(result, "decryption_key", text(status.decryption_key));
    }
    if (!ok) {
      Py_DECREF(result);
      return nullptr;
    }
    return result;
  });
}

PyObject* py_abort_profiling(PyObject*, PyObject*) {
  return python_entry([]() -> PyObject* {
    UPDATE_STATE->abort_profiling();
    Py_RETURN_NONE;
  });
}

PyObject* py_is_parent_process(PyObject*, PyObject*) {
  return python_entry([]() -> PyObject* { return PyBool_FromLong(!CONFIGURATION->is_child()); });
}

template <typename F>
PyCFunction as_function(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace

PyMethodDef JOBS_METHODS[] = {
    {"set_job_id", as_function(py_set_job_id), METH_VARARGS | METH_KEYWORDS,
     "Set the job ID for the current job. Called from kelvorine/api.py."},
    {"start_job", as_function(py_start_job), METH_VARARGS | METH_KEYWORDS, "Start a new job, the Python API."},
    {"finish_job", as_function(py_finish_job), METH_NOARGS, "Finish the current job."},
    {"finish_job_at_exit", as_function(py_finish_job_at_exit), METH_NOARGS,
     "Finish the current job at interpreter exit (the exit hook of single-job mode)."},
    {"job_status", as_function(py_job_status), METH_NOARGS, "Get the job status."},
    {"abort_profiling", as_function(py_abort_profiling), METH_NOARGS, "Completely shut down profiling."},
    {"is_parent_process", as_function(py_is_parent_process), METH_NOARGS, "Are we parent process?"},
    {"set_output_path", as_function(py_set_output_path), METH_VARARGS | METH_KEYWORDS,
     "Set the output path of the current job (None: no local copy of its report)."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace kelvorine
