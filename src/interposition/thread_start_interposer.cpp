#include "interposition/thread_start_interposer.hpp"

#include <dlfcn.h>
#include <errno.h>

#include <atomic>
#include <new>
#include <optional>
#include <string>

#include "base/export.hpp"
#include "core/fatal.hpp"
#include "core/frame_chain.hpp"
#include "python/thread_names.hpp"
#include "interposition/ready_to_interpose.hpp"
#include "core/kernel_thread_ids.hpp"
#include "core/thread_library.hpp"
#include "state_thread/send_to_state_thread.hpp"
#include "core/thread_state.hpp"

namespace kelvorine {

namespace {

// Resolved once; every thread that resolves it finds the same function.
std::atomic<PthreadCreateFn> REAL_PTHREAD_CREATE_FN{nullptr};

// The record the creating thread hands to the new thread; the new thread owns it from its start.
struct PthreadMainData {
  void* (*start_routine)(void*);
  void* argument;
  LibraryId library_id;
  bool is_openblas;
  // The threading.Thread name of a thread that Thread.start starts, when call stacks are read
  // from frame chains (the frame hook looks it up when the thread enters Python code).
  std::string python_name;
};

// The real function without throwing, for the interposer (nullptr when it cannot be found).
PthreadCreateFn real_pthread_create_or_null() {
  PthreadCreateFn f = REAL_PTHREAD_CREATE_FN.load(std::memory_order_acquire);
  if (f == nullptr) {
    f = reinterpret_cast<PthreadCreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
    REAL_PTHREAD_CREATE_FN.store(f, std::memory_order_release);
  }
  return f;
}

int call_real(pthread_t* thread, const pthread_attr_t* attr, void* (*start_routine)(void*), void* argument) {
  PthreadCreateFn real = real_pthread_create_or_null();
  return real == nullptr ? EAGAIN : real(thread, attr, start_routine, argument);
}

void* pthread_main_shim(void* raw);

// The record for a new thread, with tracking suspended: computing the origin allocates and
// registers the library's pseudo-function. nullptr when it cannot be built.
PthreadMainData* prepare(void* (*start_routine)(void*), void* argument) {
  try {
    ThreadOrigin origin;  // absent library
    // A thread that one of the profiler's own threads starts through a library it uses (zstd's
    // compression workers while a report is written, a resolver thread of the HTTP client) is the
    // profiler's as well, whichever image its function lies in.
    if (current_thread_library()) {
      // This library's own name does not change: looked up once per process.
      static const std::optional<std::string> OWN = get_dll_name(reinterpret_cast<const void*>(&pthread_main_shim));
      std::optional<std::string> creator = get_dll_name(reinterpret_cast<const void*>(start_routine));
      origin = thread_origin(OWN, creator);
    }
    std::string python_name = origin.library_id && frames_from_chain() ? name_of_thread_being_started() : std::string();
    return new PthreadMainData{start_routine, argument, origin.library_id, origin.is_openblas, std::move(python_name)};
  } catch (...) {
    return nullptr;
  }
}

// The new thread's first code. Its bookkeeping runs with tracking suspended (it is the
// profiler's work); the thread function's allocations are tracked from its first instruction.
void* pthread_main_shim(void* raw) {
  PthreadMainData data = std::move(*static_cast<PthreadMainData*>(raw));
  // Enrol only the program's threads, and only while the sender runs: a thread started before
  // initialisation or after an abort stays Untracked, and so do the profiler's own threads (its
  // library is absent), whose allocations are never the program's. Creates the state cell anyway.
  if (data.library_id && UPDATE_STATE->is_running()) start_tracking_thread();
  else thread_state_cell();
  {
    NoTracking guard;
    set_current_thread_library(data.library_id);
    try {
      record_thread_library(static_cast<ThreadId>(pthread_self()), data.library_id);
      record_current_kernel_thread_id();
      // Read from frame chains, the sampler finds a thread's Python frames through its stack.
      if (data.library_id && frames_from_chain()) {
        if (ThreadStack* stack = current_thread_stack()) stack->set_names(native_thread_name(), std::move(data.python_name));
      }
    } catch (...) {
      // Without its map entries the sampler counts the thread as one it did not see start.
    }
    // Freed before the thread function runs rather than after it returns: a thread that ends
    // through pthread_exit or cancellation never returns here.
    delete static_cast<PthreadMainData*>(raw);
  }
  if (data.is_openblas) no_tracking_enter();  // never left: OpenBLAS workers are not tracked
  return data.start_routine(data.argument);
}

}  // namespace

PthreadCreateFn REAL_PTHREAD_CREATE() {
  PthreadCreateFn f = real_pthread_create_or_null();
  if (f == nullptr) fatal_error("Failed to load pthread_create()");
  return f;
}

}  // namespace kelvorine

using namespace kelvorine;

extern "C" KELVORINE_EXPORT int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                               void* (*start_routine)(void*), void* argument) {
  if (READY_TO_INTERPOSE != 1 || PROFILING_BROKEN) return call_real(thread, attr, start_routine, argument);
  NoTracking guard;
  PthreadMainData* data = prepare(start_routine, argument);
  if (data == nullptr) return call_real(thread, attr, start_routine, argument);  // start it unobserved
  int result = call_real(thread, attr, pthread_main_shim, data);
  if (result != 0) delete data;  // no thread runs: it made no map entry
  return result;
}
