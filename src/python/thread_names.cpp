/*
 * Finds thread names: the kernel name through prctl or /proc, and the Python name from a
 * threading.Thread's `_name`. The threading module dict is taken from sys.modules without
 * importing it. Attributes are read only through generic lookup with no class attribute of that
 * name, so no overridden lookup hook or descriptor runs. The calling thread's Thread is the `self`
 * of a running _bootstrap frame, or else threading._active's entry for its ident. Each entry point
 * that touches Python sets aside a pending exception, clears errors from its own lookups, and then
 * restores it.
 */
#include "python/thread_names.hpp"

#include <sys/prctl.h>

#include <cstdio>
#include <cstring>

#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>

#include "native/native.h"
#include "python/frame_layout.hpp"
#include "python/gil.hpp"

namespace kelvorine {

namespace {

// threading's module dictionary, when the module has been imported (borrowed).
PyObject* threading_namespace() {
  PyObject* modules = PySys_GetObject("modules");  // no fatal error while the interpreter ends
  if (modules == nullptr || !PyDict_Check(modules)) return nullptr;
  PyObject* module = PyDict_GetItemString(modules, "threading");
  return module != nullptr && PyModule_Check(module) ? PyModule_GetDict(module) : nullptr;
}

// The instance's own attribute `name` (new reference), when a plain lookup finds it: the type
// has no __getattribute__/__getattr__ of its own and no class attribute of that name.
PyObject* plain_attribute(PyObject* object, const char* name) {
  PyTypeObject* type = Py_TYPE(object);
  // A type with its own getattro hook (a Python-level __getattr__, for instance) would run Python
  // code, so it yields nothing.
  if (type->tp_getattro != PyObject_GenericGetAttr) return nullptr;
  PyObject* key = PyUnicode_InternFromString(name);
  if (key == nullptr) return nullptr;
  // A class attribute of that name, such as a property, would take part in generic lookup, so only
  // the instance's own value is read. A missing attribute gives nullptr with AttributeError
  // pending, which callers clear.
  PyObject* found = _PyType_Lookup(type, key) == nullptr ? PyObject_GenericGetAttr(object, key) : nullptr;
  Py_DECREF(key);
  return found;
}

std::string plain_name_attribute(PyObject* thread) {
  std::string text;
  if (PyObject* name = plain_attribute(thread, "_name")) {
    Py_ssize_t size = 0;
    // A non-str `_name`, or a str that cannot be encoded, gives an empty name; the encoding error
    // stays pending for the caller to clear.
    if (PyUnicode_Check(name)) {
      if (const char* utf8 = PyUnicode_AsUTF8AndSize(name, &size)) text.assign(utf8, static_cast<size_t>(size));
    }
    Py_DECREF(name);
  }
  return text;
}

// -1 when missing or not an int.
long plain_long_attribute(PyObject* object, const char* name) {
  long result = -1;
  if (PyObject* value = plain_attribute(object, name)) {
    // On overflow PyLong_AsLong gives -1 with OverflowError pending; refresh_thread_labels checks
    // PyErr_Occurred for that.
    if (PyLong_Check(value)) result = PyLong_AsLong(value);
    Py_DECREF(value);
  }
  return result;
}

// The Thread object that threading lists under `ident` (borrowed), or nullptr.
PyObject* listed_thread_object(PyObject* threading, PyObject* thread_type, unsigned long ident) {
  PyObject* active = PyDict_GetItemString(threading, "_active");
  // Only an exact dict is read, so a subclass with its own lookup methods is not used.
  if (active == nullptr || !PyDict_CheckExact(active)) return nullptr;
  PyObject* key = PyLong_FromUnsignedLong(ident);
  if (key == nullptr) return nullptr;
  PyObject* thread = PyDict_GetItemWithError(active, key);
  Py_DECREF(key);
  return thread != nullptr && PyObject_TypeCheck(thread, reinterpret_cast<PyTypeObject*>(thread_type)) ? thread
                                                                                                       : nullptr;
}

PyObject* thread_type_of(PyObject* threading) {
  PyObject* thread_type = PyDict_GetItemString(threading, "Thread");
  return thread_type != nullptr && PyType_Check(thread_type) ? thread_type : nullptr;
}

// The threading.Thread object of the calling thread (borrowed), or nullptr.
PyObject* current_thread_object(PyObject* threading, _PyInterpreterFrame* frame) {
  PyObject* thread_type = thread_type_of(threading);
  if (thread_type == nullptr) return nullptr;
  PyCodeObject* code = frame_code(frame);
  // A thread running Thread._bootstrap has its Thread as argument 0, so the object can be found
  // even when _active has no entry for this thread yet.
  if (code->co_argcount >= 1 && PyUnicode_Check(code->co_name) &&
      PyUnicode_CompareWithASCIIString(code->co_name, "_bootstrap") == 0) {
    PyObject* self = frame_local(frame, 0);
    if (self != nullptr && PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(thread_type))) return self;
  }
  return listed_thread_object(threading, thread_type, PyThread_get_thread_ident());
}

std::string kernel_thread_name(uint32_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%u/comm", tid);
  std::string name;
  // "e" opens the file close-on-exec, so the descriptor cannot leak into a child that a concurrent
  // fork and exec starts. The kernel name is at most 15 characters plus a newline, so 32 bytes
  // read it whole.
  if (FILE* file = std::fopen(path, "re")) {
    char buffer[32];
    size_t n = std::fread(buffer, 1, sizeof buffer, file);
    std::fclose(file);
    name.assign(buffer, n);
    if (!name.empty() && name.back() == '\n') name.pop_back();
  }
  return name;
}

std::string python_thread_name(_PyInterpreterFrame* frame) {
  PyObject* threading = threading_namespace();
  if (threading == nullptr) return {};
  PyObject* thread = current_thread_object(threading, frame);
  return thread != nullptr ? plain_name_attribute(thread) : std::string();
}

}  // namespace

std::string native_thread_name() {
  char name[17] = {};
  // PR_GET_NAME writes up to 16 bytes including its terminator; the extra zero byte and strnlen
  // keep the string bounded.
  if (prctl(PR_GET_NAME, name, 0, 0, 0) != 0) return {};
  return std::string(name, strnlen(name, 16));
}

std::string name_of_thread_being_started() {
  // This function never acquires the lock: a thread that does not hold it gets an empty name.
  if (!Py_IsInitialized() || !holds_the_gil()) return {};
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  std::string name;
  _PyInterpreterFrame* frame = kelvorine_get_current_python_frame();
  PyCodeObject* code = frame != nullptr ? frame_code(frame) : nullptr;
  PyObject* threading = code != nullptr ? threading_namespace() : nullptr;
  PyObject* thread_type = threading != nullptr ? thread_type_of(threading) : nullptr;
  // While Thread.start runs on the parent thread, the Thread being started is its `self`, so its
  // name is known before the new thread runs.
  if (thread_type != nullptr && code->co_argcount >= 1 && PyUnicode_Check(code->co_name) &&
      PyUnicode_CompareWithASCIIString(code->co_name, "start") == 0) {
    PyObject* self = frame_local(frame, 0);
    if (self != nullptr && PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(thread_type)))
      name = plain_name_attribute(self);
  }
  // The lookups' own errors are dropped, so afterwards only the caller's exception, if any, is
  // pending.
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
  return name;
}

void record_current_thread_names(ThreadStack& stack, _PyInterpreterFrame* frame) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  std::string python = python_thread_name(frame);
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
  // The native name comes from prctl, which reports the calling thread, so this must run on the
  // thread whose stack is named.
  stack.set_names(native_thread_name(), std::move(python));
}

}  // namespace kelvorine

namespace kelvorine {

void refresh_thread_labels(ThreadLabels& labels, uint64_t process_uid) {
  if (!Py_IsInitialized() || _Py_IsFinalizing()) return;
  // A living thread is known by its pthread id and kernel tid together (either alone may have
  // been used by an earlier thread); the latest timeline of that pair is the living thread's.
  boost::unordered_flat_map<std::pair<uint64_t, uint32_t>, std::pair<uint64_t, ThreadLabel*>> latest;
  // Labels of other processes are skipped. For a repeated (thread, kernel_tid) pair, the label
  // with the larger key.second wins: keys 3 and then 5 leave key 5's label.
  for (auto& [key, label] : labels.threads) {
    if (key.first != process_uid) continue;
    auto [it, inserted] = latest.try_emplace({label.thread, label.kernel_tid}, key.second, &label);
    if (!inserted && it->second.first < key.second) it->second = {key.second, &label};
  }
  // When nothing needs updating, the interpreter lock is never taken.
  if (latest.empty()) return;
  GilGuard gil;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyObject* threading = threading_namespace();
  PyObject* thread_type = threading != nullptr ? thread_type_of(threading) : nullptr;
  PyObject* active = threading != nullptr ? PyDict_GetItemString(threading, "_active") : nullptr;
  if (thread_type != nullptr && active != nullptr && PyDict_CheckExact(active)) {
    PyObject *ident, *thread;
    Py_ssize_t position = 0;
    while (PyDict_Next(active, &position, &ident, &thread)) {
      // Entries whose key is not an int or whose value is not a Thread are skipped.
      if (!PyLong_Check(ident) || !PyObject_TypeCheck(thread, reinterpret_cast<PyTypeObject*>(thread_type))) continue;
      const unsigned long pthread = PyLong_AsUnsignedLong(ident);
      const long tid = plain_long_attribute(thread, "_native_id");
      // tid <= 0 covers the -1 returned for a missing, None or non-int _native_id. PyErr_Occurred
      // catches an overflow from either conversion.
      if (PyErr_Occurred() || tid <= 0) {
        PyErr_Clear();
        continue;
      }
      auto it = latest.find({pthread, static_cast<uint32_t>(tid)});
      if (it == latest.end()) continue;
      ThreadLabel& label = *it->second.second;
      // An empty result keeps the stored name, so a failed read leaves the last known name in
      // place.
      if (std::string python = plain_name_attribute(thread); !python.empty()) label.python_name = std::move(python);
      if (std::string native = kernel_thread_name(label.kernel_tid); !native.empty()) label.native_name = std::move(native);
    }
  }
  // Errors left by the loop are dropped before the caller's exception is put back.
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
}

}  // namespace kelvorine
