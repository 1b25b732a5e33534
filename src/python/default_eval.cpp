#include "python/default_eval.hpp"

#include <Python.h>

#include "python/gil.hpp"
#include "core/detached_thread.hpp"

namespace kelvorine {

void schedule_reinstall_default_eval_function() {
  if (!Py_IsInitialized()) return;
  start_detached_thread([] {
    // Once the interpreter is finalizing, taking the GIL from a thread it does not know ends
    // that thread inside the interpreter; the hook goes away with the interpreter anyway.
    if (!Py_IsInitialized() || _Py_IsFinalizing()) return;
    GilGuard gil;
    _PyInterpreterState_SetEvalFrameFunc(PyInterpreterState_Main(), _PyEval_EvalFrameDefault);
  });
}

}  // namespace kelvorine
