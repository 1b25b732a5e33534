// Telling the user how a job ended, through the companion package (kelvorine.api). Each call runs
// a short snippet as file input with the interpreter lock held, in a namespace of its own.
#include <Python.h>

#include <algorithm>
#include <chrono>

#include "core/configuration.hpp"
#include "job/current_job.hpp"
#include "core/logging.hpp"
#include "report/hot_call_sites.hpp"
#include "python/gil.hpp"
#include "python/python_error_text.hpp"
#include "python/python_snippet.hpp"
#include "core/thread_state.hpp"

namespace kelvorine {

namespace {

// report_path becomes a pathlib.Path only when one was bound. Every other name the call uses must
// already be bound in the namespace before the run.
constexpr const char* LOG_RESULT_SNIPPET =
    "\nimport pathlib\n"
    "from kelvorine.api import _log_result\n"
    "if report_path is not None:\n"
    "    report_path = pathlib.Path(report_path)\n"
    "_log_result(job_secs_since_epoch, job_id, download_key, decryption_key, report_path, peak_memory_kb)\n";

constexpr const char* LOG_HOT_CALL_SITES_SNIPPET =
    "\nfrom kelvorine.api import _log_hot_call_sites\n_log_hot_call_sites(hot_call_sites)\n";

// resolve(strict=True) raises when the directory does not exist. The browser opens only when
// index.html is inside it.
constexpr const char* OPEN_BROWSER_SNIPPET =
    "\nimport pathlib, webbrowser\n"
    "index = pathlib.Path(report_dir).resolve(strict=True) / 'index.html'\n"
    "if index.exists():\n"
    "    webbrowser.open(index.as_uri())\n";

constexpr const char* LOG_FAILURE_SNIPPET = "\nfrom kelvorine.api import _LOGGER\n_LOGGER.error(message)\n";

// New references; None for nothing. Text is UTF-8 (job ids, messages), paths are filesystem bytes.
PyObject* text_or_none(const std::optional<std::string>& text) {
  // Py_RETURN_NONE returns a new reference, so callers release either result alike. Invalid UTF-8
  // is replaced rather than failing the decode.
  if (!text) Py_RETURN_NONE;
  return PyUnicode_DecodeUTF8(text->data(), static_cast<Py_ssize_t>(text->size()), "replace");
}
PyObject* path_or_none(const std::optional<std::string>& path) {
  if (!path) Py_RETURN_NONE;
  // Decodes with the interpreter's filesystem encoding and error handler, not as UTF-8.
  return PyUnicode_DecodeFSDefaultAndSize(path->data(), static_cast<Py_ssize_t>(path->size()));
}

// {"peak_bytes": int, "memory": [(label, self_bytes, total_bytes)], "samples": int,
//  "sample_seconds": float, "cpu": [(label, samples)], "waiting": [(label, samples)]}; new reference.
PyObject* hot_call_sites_dict(const HotCallSites& hot) {
  auto sampled = [](const std::vector<SampledCallSite>& sites) -> PyObject* {
    PyObject* list = PyList_New(0);
    for (const SampledCallSite& site : sites) {
      // Checked at the top of the loop: after a failed entry cleared the list, the next iteration
      // returns null. A failure on the last entry leaves the list null for the return.
      if (list == nullptr) return nullptr;
      // "N" takes over the reference from text_or_none. A null label makes Py_BuildValue fail.
      PyObject* entry = Py_BuildValue("(NK)", text_or_none(site.label), static_cast<unsigned long long>(site.samples));
      // PyList_Append does not take the entry's reference, so the entry is released below on
      // success and failure alike.
      if (entry == nullptr || PyList_Append(list, entry) != 0) Py_CLEAR(list);
      Py_XDECREF(entry);
    }
    return list;
  };
  PyObject* memory = PyList_New(0);
  for (const MemoryCallSite& site : hot.memory) {
    if (memory == nullptr) break;
    PyObject* entry = Py_BuildValue("(NKK)", text_or_none(site.label), static_cast<unsigned long long>(site.self_bytes),
                                    static_cast<unsigned long long>(site.total_bytes));
    if (entry == nullptr || PyList_Append(memory, entry) != 0) Py_CLEAR(memory);
    Py_XDECREF(entry);
  }
  PyObject* cpu = sampled(hot.cpu);
  PyObject* waiting = sampled(hot.waiting);
  PyObject* result = nullptr;
  // The dict is built only when all three lists exist. Its "O" formats add references, so the
  // local ones are dropped below in every case. For example, sample_interval_ms 5 gives
  // sample_seconds 0.005.
  if (memory != nullptr && cpu != nullptr && waiting != nullptr)
    result = Py_BuildValue("{s:K,s:O,s:K,s:d,s:O,s:O}", "peak_bytes", static_cast<unsigned long long>(hot.peak_bytes),
                           "memory", memory, "samples", static_cast<unsigned long long>(hot.samples),
                           "sample_seconds", static_cast<double>(hot.sample_interval_ms) / 1000.0, "cpu", cpu,
                           "waiting", waiting);
  Py_XDECREF(memory);
  Py_XDECREF(cpu);
  Py_XDECREF(waiting);
  return result;
}

// Binds `name` to `value` (stealing it). False, with an exception pending, on failure.
bool bind(PyObject* namespace_dict, const char* name, PyObject* value) {
  // A null value means its constructor failed with an exception pending, which is passed on as
  // false.
  if (value == nullptr) return false;
  int rc = PyDict_SetItemString(namespace_dict, name, value);
  // The reference is released whether or not the set succeeded; on success the dict holds its own.
  Py_DECREF(value);
  return rc == 0;
}

// Runs `snippet` in `namespace_dict`; false, with an exception pending, when it raises.
bool run_snippet(const char* snippet, PyObject* namespace_dict) {
  PyObject* result = run_python_snippet(snippet, namespace_dict, namespace_dict);
  if (result == nullptr) return false;
  Py_DECREF(result);
  return true;
}

}  // namespace

// Runs three independent stages: the result, the hot call sites when given, and the browser. A
// failure in one is logged or cleared and does not stop the next.
void CurrentJob::report_success_to_user(const std::optional<std::string>& download_key,
                                        const std::optional<std::string>& decryption_key, uint64_t peak_memory_kb,
                                        const std::optional<std::string>& report_dir,
                                        const HotCallSites* hot_call_sites) const {
  NoTracking guard;
  GilGuard gil;
  // Clamped to 0 below, so a start time before the epoch reports 0.
  const long long seconds =
      std::chrono::duration_cast<std::chrono::seconds>(start_time.time_since_epoch()).count();
  PyObject* values = PyDict_New();
  // The chain stops at the first failure, so later values are never created and at most one
  // exception is pending when ok is false.
  bool ok = values != nullptr && bind(values, "job_secs_since_epoch", PyLong_FromLongLong(std::max(seconds, 0LL))) &&
            bind(values, "job_id", text_or_none(job_id)) &&
            bind(values, "download_key", text_or_none(download_key)) &&
            bind(values, "decryption_key", text_or_none(decryption_key)) &&
            bind(values, "report_path", path_or_none(report_dir)) &&
            bind(values, "peak_memory_kb", PyLong_FromUnsignedLongLong(peak_memory_kb)) &&
            run_snippet(LOG_RESULT_SNIPPET, values);
  if (!ok) log_error("kelvorine::job", "Error logging result: " + take_python_error_text());
  Py_XDECREF(values);

  if (hot_call_sites != nullptr) {
    // A fresh dict, so names bound or imported by the result snippet do not carry over.
    PyObject* hot = PyDict_New();
    if (hot == nullptr || !bind(hot, "hot_call_sites", hot_call_sites_dict(*hot_call_sites)) ||
        !run_snippet(LOG_HOT_CALL_SITES_SNIPPET, hot))
      log_error("kelvorine::job", "Error logging the summary: " + take_python_error_text());
    Py_XDECREF(hot);
  }

  // Returns without a local report directory, or when the configuration turns browser opening off.
  if (!report_dir || !CONFIGURATION->open_browser) return;
  // Opening the report is a convenience: any failure here is ignored.
  PyObject* browser = PyDict_New();
  if (browser == nullptr || !bind(browser, "report_dir", path_or_none(report_dir)) ||
      !run_snippet(OPEN_BROWSER_SNIPPET, browser))
    PyErr_Clear();
  Py_XDECREF(browser);
}

void report_failure_to_user(const std::string& message) {
  NoTracking guard;
  GilGuard gil;
  PyObject* values = PyDict_New();
  // The message always binds as a str, never None, because it is wrapped in a present optional.
  bool ok = values != nullptr && bind(values, "message", text_or_none(message)) &&
            run_snippet(LOG_FAILURE_SNIPPET, values);
  if (!ok) log_error("kelvorine::job", take_python_error_text());
  Py_XDECREF(values);
}

}  // namespace kelvorine
