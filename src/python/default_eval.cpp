#include "python/default_eval.hpp"

#include <Python.h>

#include "python/gil.hpp"
#include "util/detached_thread.hpp"

namespace kelvorine {

void schedule_reinstall_default_eval_function() {
  if (!Py_IsInitialized()) return;
  start_detached_thread([] {
    if (!Py_IsInitialized()) return;
    GilGuard gil;
    _PyInterpreterState_SetEvalFrameFunc(PyInterpreterState_Main(), _PyEval_EvalFrameDefault);
  });
}

}  // namespace kelvorine
