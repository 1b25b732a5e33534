/*
 * Keeps a process-wide map from each recorded thread's kernel id (gettid) to its pthread_self(),
 * with writes and lookups taken under one mutex. The map lives in a ProcessLazy holder, so a
 * forked child can forget it.
 */
#include "core/kernel_thread_ids.hpp"

#include <unistd.h>

#include <boost/unordered/unordered_flat_map.hpp>
#include <mutex>

#include "core/thread_state.hpp"
#include "core/process_lazy.hpp"

namespace kelvorine {

namespace {
struct KernelThreadIds {
  std::mutex mutex;
  boost::unordered_flat_map<pid_t, pthread_t> ids;  // guarded by mutex
};
constinit ProcessLazy<KernelThreadIds> KERNEL_THREAD_IDS;
}  // namespace

void record_current_kernel_thread_id() {
  NoTracking guard;
  KernelThreadIds& map = KERNEL_THREAD_IDS.get();
  std::lock_guard<std::mutex> lock(map.mutex);
  // A second call from the same thread overwrites its entry, and a kernel id reused after a thread
  // ends maps to the newer thread.
  map.ids[gettid()] = pthread_self();
}

std::optional<pthread_t> pthread_for_kernel_thread(pid_t tid) {
  KernelThreadIds& map = KERNEL_THREAD_IDS.get();
  std::lock_guard<std::mutex> lock(map.mutex);
  auto it = map.ids.find(tid);
  if (it == map.ids.end()) return std::nullopt;
  return it->second;
}

void reset_kernel_thread_ids_after_fork() { KERNEL_THREAD_IDS.forget_after_fork(); }

}  // namespace kelvorine
