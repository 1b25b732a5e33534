// _kelvorine_jobs, _kelvorine_fork and _kelvorine_child_ipc. Each is created once per process;
// the job API lives in job/; the functions of the other two come with the fork handling and the
// child-side IPC.
#include <Python.h>

#include "job/jobs_module.hpp"
#include "fork/fork_handlers.hpp"
#include "process_link/child_side.hpp"
#include "python/python_entry.hpp"
#include "base/export.hpp"

namespace kelvorine {
namespace {

// Python wrapper for before_fork_without_execve. The C++ work runs inside python_entry, and the
// lambda's result is what Python receives; Py_RETURN_NONE hands back a new reference to None.
PyObject* py_before_fork_without_execve(PyObject*, PyObject*) {
  return python_entry([]() -> PyObject* {
    before_fork_without_execve();
    Py_RETURN_NONE;
  });
}

PyObject* py_clear_child_ipc_queue(PyObject*, PyObject*) {
  return python_entry([]() -> PyObject* {
    clear_child_ipc_queue();
    Py_RETURN_NONE;
  });
}

// Each method table ends with an all-null entry, which is how CPython finds its end. METH_NOARGS
// means the second C argument is always NULL, so the wrappers ignore it.
PyMethodDef FORK_METHODS[] = {
    {"before_fork_without_execve", py_before_fork_without_execve, METH_NOARGS, "Prepare for fork()-without-execve()."},
    {nullptr, nullptr, 0, nullptr},
};
PyMethodDef CHILD_IPC_METHODS[] = {
    {"clear_child_ipc_queue", py_clear_child_ipc_queue, METH_NOARGS,
     "Try to clear out the child's IPC queue to be sent to parent; to be run at\nchild process shutdown."},
    {nullptr, nullptr, 0, nullptr},
};

// An m_size of -1 marks a module whose state lives in process globals rather than in per-module
// state.
PyModuleDef JOBS_MODULE = {PyModuleDef_HEAD_INIT, "_kelvorine_jobs", nullptr, -1, JOBS_METHODS};
PyModuleDef FORK_MODULE = {PyModuleDef_HEAD_INIT, "_kelvorine_fork", "Define a new Python module.", -1, FORK_METHODS};
PyModuleDef CHILD_IPC_MODULE = {PyModuleDef_HEAD_INIT, "_kelvorine_child_ipc", "Define a new Python module.", -1,
                                CHILD_IPC_METHODS};
// One flag per module, each passed by exactly one PyInit function below, so the three modules are
// created independently of one another.
std::atomic<bool> JOBS_CREATED{false}, FORK_CREATED{false}, CHILD_IPC_CREATED{false};
}  // namespace
}  // namespace kelvorine

// CPython's import looks up PyInit_ followed by the module name, so the module's leading
// underscore produces the double underscore here.
extern "C" KELVORINE_EXPORT PyObject* PyInit__kelvorine_jobs() {
  return kelvorine::create_module_once(&kelvorine::JOBS_MODULE, kelvorine::JOBS_CREATED);
}
extern "C" KELVORINE_EXPORT PyObject* PyInit__kelvorine_fork() {
  return kelvorine::create_module_once(&kelvorine::FORK_MODULE, kelvorine::FORK_CREATED);
}
extern "C" KELVORINE_EXPORT PyObject* PyInit__kelvorine_child_ipc() {
  return kelvorine::create_module_once(&kelvorine::CHILD_IPC_MODULE, kelvorine::CHILD_IPC_CREATED);
}
