// Diagnostic C functions for tests and debugging: what the running job's sampler has gathered so
// far, and the function id that names a code object in call stacks.
#include <Python.h>

#include <fmt/format.h>

#include <cstring>
#include <string>

#include "base/export.hpp"
#include "job/job_lifecycle.hpp"
#include "python/code_object_function_id.hpp"
#include "core/thread_state.hpp"

namespace kelvorine {
namespace {

void append_thread_bucket(std::string& out, const CallstackWithStatus& value) {
  switch (value.tag) {
    case CallstackWithStatus::Tag::Unstarted: out += "[\"Unstarted\"]"; return;
    case CallstackWithStatus::Tag::Finished: out += "[\"Finished\"]"; return;
    case CallstackWithStatus::Tag::Sampled: break;
  }
  fmt::format_to(std::back_inserter(out), "[\"Sampled\",\"{}\",[", thread_status_name(value.status));
  const char* separator = "";
  for (const CallSiteId& call : value.callstack->calls) {
    fmt::format_to(std::back_inserter(out), "{}{}", separator, call.function);
    separator = ",";
  }
  out += "]]";
}

// {"slices": n, "intervals_per_bucket": k,
//  "threads": [{"process": p, "thread": t, "serial": s, "buckets": [["Sampled", "Running", [outermost function
//              id, ..., innermost]], ["Unstarted"], ["Finished"], ...]}, ...],
//  "native": [{"process": p, "library": id, "buckets": [[running, waiting, uninterruptible, other], ...]}]}
// (t: the thread's pthread_self() value; s: the serial its timeline is keyed by.)
// Completed buckets only; keys in order of first appearance.
std::string timelines_json(const ThreadTimelines& threads, const NativeThreadTimelines& native,
                           const ThreadLabels& labels) {
  std::string out = fmt::format("{{\"slices\":{},\"intervals_per_bucket\":{},\"threads\":[", threads.slice_count(),
                                threads.intervals_per_bucket());
  const char* separator = "";
  threads.for_each([&](const ThreadKey& key, const auto& samples) {
    auto label = labels.threads.find(key);
    fmt::format_to(std::back_inserter(out), "{}{{\"process\":{},\"thread\":{},\"serial\":{},\"buckets\":[", separator,
                   key.first, label == labels.threads.end() ? 0 : label->second.thread, key.second);
    for (size_t i = 0; i < samples.completed.size(); ++i) {
      if (i != 0) out += ',';
      append_thread_bucket(out, samples.completed[i]);
    }
    out += "]}";
    separator = ",";
  });
  out += "],\"native\":[";
  separator = "";
  native.for_each([&](const NativeThreadsKey& key, const auto& samples) {
    fmt::format_to(std::back_inserter(out), "{}{{\"process\":{},\"library\":{},\"buckets\":[", separator, key.first,
                   key.second);
    for (size_t i = 0; i < samples.completed.size(); ++i) {
      const auto& c = samples.completed[i].counts;
      fmt::format_to(std::back_inserter(out), "{}[{},{},{},{}]", i == 0 ? "" : ",", c[0], c[1], c[2], c[3]);
    }
    out += "]}";
    separator = ",";
  });
  out += "]}";
  return out;
}

}  // namespace
}  // namespace kelvorine

// The running job's timelines so far as JSON (see timelines_json), copied into `buffer` (`size`
// bytes, not NUL-terminated). Returns the text's full length (call again with a larger buffer when
// it exceeds `size`), or -1 when no job runs.
extern "C" KELVORINE_EXPORT int64_t kelvorine_job_timelines_json(char* buffer, uint64_t size) {
  using namespace kelvorine;
  NoTracking guard;
  std::string json;
  {
    std::lock_guard<std::mutex> lock(JOB_SLOT->mutex);
    if (!JOB_SLOT->job) return -1;
    JOB_SLOT->job->performance_tracker->visit_timelines(
        [&](const ThreadTimelines& threads, const NativeThreadTimelines& native, const ThreadLabels& labels) {
          json = timelines_json(threads, native, labels);
        });
  }
  if (buffer != nullptr) std::memcpy(buffer, json.data(), std::min<uint64_t>(size, json.size()));
  return static_cast<int64_t>(json.size());
}

// The function id of a code object as call stacks carry it (computed on first use). Call with the
// interpreter lock held (ctypes.PyDLL); 0 for anything but a code object.
extern "C" KELVORINE_EXPORT uint64_t kelvorine_get_function_id(PyObject* code) {
  using namespace kelvorine;
  if (code == nullptr || !PyCode_Check(code)) return 0;
  NoTracking guard;
  try {
    return set_code_object_function_id(reinterpret_cast<PyCodeObject*>(code));
  } catch (const std::exception&) {
    return 0;
  }
}
