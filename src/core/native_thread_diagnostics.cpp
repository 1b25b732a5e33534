// Exported C functions for diagnostics and tests: which library the process recorded for a thread,
// and the id a library's pseudo-function gets.
#include <sys/types.h>

#include <cstdint>
#include <string_view>

#include "base/export.hpp"
#include "base/utf8.hpp"
#include "callstack/function_id.hpp"
#include "core/kernel_thread_ids.hpp"
#include "core/native_threads_identifier.hpp"
#include "core/thread_library.hpp"
#include "core/thread_state.hpp"

namespace {

// 1 with the id written for a present library, 0 for an absent one.
int write_library(const kelvorine::LibraryId& library, uint64_t* library_id) {
  if (!library) return 0;
  if (library_id != nullptr) *library_id = *library;
  return 1;
}

}  // namespace

// The library recorded for the thread with kernel id `kernel_thread_id` (gettid): 1 (id written),
// 0 for a thread of the profiler itself, -1 when the thread has no entry (not started through the
// thread-start shim, or unknown).
extern "C" KELVORINE_EXPORT int kelvorine_get_thread_library(int64_t kernel_thread_id, uint64_t* library_id) {
  using namespace kelvorine;
  NoTracking guard;
  try {
    std::optional<pthread_t> thread = pthread_for_kernel_thread(static_cast<pid_t>(kernel_thread_id));
    if (!thread) return -1;
    NativeThreadsIdentifier identifier = NativeThreadsIdentifier::create();
    const LibraryId* library = identifier.find(static_cast<ThreadId>(*thread));
    return library == nullptr ? -1 : write_library(*library, library_id);
  } catch (...) {
    return -1;
  }
}

// The calling thread's own record (present with the all-ones id on a thread not started through
// the shim): 1 with the id written, or 0 when absent.
extern "C" KELVORINE_EXPORT int kelvorine_get_current_thread_library(uint64_t* library_id) {
  return write_library(kelvorine::current_thread_library(), library_id);
}

// The id of the pseudo-function that stands for the library at `path` (not registered).
extern "C" KELVORINE_EXPORT uint64_t kelvorine_get_library_function_id(const char* path) {
  using namespace kelvorine;
  NoTracking guard;
  try {
    return compute_function_id(lossy_utf8(path == nullptr ? std::string_view() : std::string_view(path)),
                               LIBRARY_FUNCTION_NAME, 0);
  } catch (...) {
    return UNKNOWN_FUNCTION_ID;
  }
}
