// Holds the interpreter lock for a scope, acquiring it only when the calling thread does not
// already hold it (the state thread and the sampler call into Python from foreign threads).
#pragma once

#include <Python.h>

namespace kelvorine {

// Whether the calling thread holds the interpreter lock, in whichever interpreter. Unlike
// PyGILState_Check, which 3.11 turns into "always yes" for good once a subinterpreter is created,
// this asks which thread state holds the lock.
inline bool holds_the_gil() {
  PyThreadState* current = _PyThreadState_UncheckedGet();
  return current != nullptr && current->thread_id == PyThread_get_thread_ident();
}

class GilGuard {
 public:
  GilGuard() : held_(holds_the_gil()) {
    if (!held_) state_ = PyGILState_Ensure();
  }
  ~GilGuard() {
    if (!held_) PyGILState_Release(state_);
  }
  GilGuard(const GilGuard&) = delete;
  GilGuard& operator=(const GilGuard&) = delete;

 private:
  bool held_;
  PyGILState_STATE state_{};
};

}  // namespace kelvorine
