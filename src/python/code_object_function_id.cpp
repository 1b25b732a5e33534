#include "python/code_object_function_id.hpp"
#include "python/python_error_text.hpp"
#include "core/registration_sink.hpp"

#include <mutex>
#include <string>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/fatal.hpp"
#include "callstack/function_id.hpp"
#include "core/thread_state.hpp"
#include "core/process_lazy.hpp"

namespace kelvorine {

Py_ssize_t PYCODE_INDEX = -1;

namespace {

// How many live code objects this process registered under each id: a release is sent for each
// registration, and only for those (a forked child does not release what its parent registered).
// Touched on a code object's first sight and at its deallocation only, never on the hot path.
class CodeObjectRegistrations {
 public:
  void add(FunctionId id) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++live_[id];
  }
  // True when `id` had a registration of this process left (it is now one fewer).
  bool remove(FunctionId id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = live_.find(id);
    if (it == live_.end()) return false;
    if (--it->second == 0) live_.erase(it);
    return true;
  }

 private:
  std::mutex mutex_;
  boost::unordered_flat_map<FunctionId, uint64_t> live_;  // guarded by mutex_
};

constinit ProcessLazy<CodeObjectRegistrations> CODE_OBJECT_REGISTRATIONS;

}  // namespace

Linetable linetable_of(PyCodeObject* code) {
  Linetable table;
  table.first_line = code->co_firstlineno;
  if (code->co_linetable != nullptr && PyBytes_Check(code->co_linetable))
    table.bytes.assign(PyBytes_AS_STRING(code->co_linetable), PyBytes_GET_SIZE(code->co_linetable));
  return table;
}

FunctionId set_code_object_function_id(PyCodeObject* code) {
  if (code->co_filename == nullptr || !PyUnicode_Check(code->co_filename))
    throw InternalError("code object has no file name");
  if (code->co_name == nullptr || !PyUnicode_Check(code->co_name)) throw InternalError("code object has no name");
  std::string filename = utf8_lossy(code->co_filename);
  std::string function = utf8_lossy(code->co_name);
  FunctionId id = calculate_and_register_function_id(filename, function, code->co_firstlineno, linetable_of(code));
  uintptr_t slot = id == UNKNOWN_FUNCTION_ID ? id : id + 1;
  if (_PyCode_SetExtra(reinterpret_cast<PyObject*>(code), PYCODE_INDEX, reinterpret_cast<void*>(slot)) != 0) {
    PyErr_Clear();
    throw InternalError("failed to store the function id in the code object's extra slot");
  }
  if (id != UNKNOWN_FUNCTION_ID) CODE_OBJECT_REGISTRATIONS->add(id);
  return id;
}

void cache_code_object_function_id(PyCodeObject* code, FunctionId id) {
  auto* extra = static_cast<char*>(code->co_extra);
  bool set = extra != nullptr && PYCODE_INDEX < *reinterpret_cast<Py_ssize_t*>(extra) &&
             reinterpret_cast<uintptr_t*>(extra + sizeof(Py_ssize_t))[PYCODE_INDEX] != 0;
  if (!set && id != UNKNOWN_FUNCTION_ID) {
    if (_PyCode_SetExtra(reinterpret_cast<PyObject*>(code), PYCODE_INDEX, reinterpret_cast<void*>(id + 1)) == 0) {
      CODE_OBJECT_REGISTRATIONS->add(id);
      return;
    }
    PyErr_Clear();
  }
  if (RegistrationSink* sink = registration_sink()) sink->release_function(id);
}

void release_code_object_function_id(void* slot) {
  auto value = reinterpret_cast<uintptr_t>(slot);
  if (value == 0 || value == UNKNOWN_FUNCTION_ID) return;
  NoTracking guard;
  const FunctionId id = value - 1;
  if (!CODE_OBJECT_REGISTRATIONS->remove(id)) return;
  if (RegistrationSink* sink = registration_sink()) sink->release_function(id);
}

void forget_code_object_registrations_after_fork() { CODE_OBJECT_REGISTRATIONS.forget_after_fork(); }

}  // namespace kelvorine
