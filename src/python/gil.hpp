// Holds the interpreter lock for a scope, acquiring it only when the calling thread does not
// already hold it (the state thread and the sampler call into Python from foreign threads).
#pragma once

#include <Python.h>

namespace kelvorine {

class GilGuard {
 public:
  GilGuard() : held_(PyGILState_Check() == 1) {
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
