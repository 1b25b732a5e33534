// _kelvorine_jobs, _kelvorine_fork and _kelvorine_child_ipc. Each is created once per process;
// the job API lives in job/; the functions of the other two come with the fork handling and the
// child-side IPC.
#include <Python.h>

#include "job/jobs_module.hpp"
#include "lib/python_entry.hpp"
#include "base/export.hpp"

namespace kelvorine {
namespace {
PyModuleDef JOBS_MODULE = {PyModuleDef_HEAD_INIT, "_kelvorine_jobs", nullptr, -1, JOBS_METHODS};
PyModuleDef FORK_MODULE = {PyModuleDef_HEAD_INIT, "_kelvorine_fork", nullptr, -1, nullptr};
PyModuleDef CHILD_IPC_MODULE = {PyModuleDef_HEAD_INIT, "_kelvorine_child_ipc", nullptr, -1, nullptr};
std::atomic<bool> JOBS_CREATED{false}, FORK_CREATED{false}, CHILD_IPC_CREATED{false};
}  // namespace
}  // namespace kelvorine

extern "C" KELVORINE_EXPORT PyObject* PyInit__kelvorine_jobs() {
  return kelvorine::create_module_once(&kelvorine::JOBS_MODULE, kelvorine::JOBS_CREATED);
}
extern "C" KELVORINE_EXPORT PyObject* PyInit__kelvorine_fork() {
  return kelvorine::create_module_once(&kelvorine::FORK_MODULE, kelvorine::FORK_CREATED);
}
extern "C" KELVORINE_EXPORT PyObject* PyInit__kelvorine_child_ipc() {
  return kelvorine::create_module_once(&kelvorine::CHILD_IPC_MODULE, kelvorine::CHILD_IPC_CREATED);
}
