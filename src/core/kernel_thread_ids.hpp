// Kernel thread id (gettid) -> pthread_self() of every thread the profiler has met, so that the
// sampler, which lists threads from /proc/self/task, can name them by their ThreadId.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <optional>

namespace kelvorine {

void record_current_kernel_thread_id();
std::optional<pthread_t> pthread_for_kernel_thread(pid_t tid);
// In a forked child: forget every entry (the parent's threads do not exist here).
void reset_kernel_thread_ids_after_fork();

}  // namespace kelvorine
