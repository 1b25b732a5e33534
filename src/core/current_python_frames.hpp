// The registry of thread frame stacks: which threads are inside hooked Python code right now.
// Its lock guards membership only; the stacks themselves are read without it (see thread_stack.hpp).
#pragma once

#include <pthread.h>

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "callstack/callstack.hpp"
#include "core/thread_stack.hpp"
#include "timeline/process_sample.hpp"
#include "timeline/thread_id.hpp"
#include "core/process_lazy.hpp"

namespace kelvorine {

class CurrentPythonFrames {
 public:
  // Used by the frame hook only, at the 0 -> 1 and 1 -> 0 depth transitions.
  void register_current_thread(std::shared_ptr<ThreadStack> stack);
  void unregister_current_thread();

  // One call stack per registered thread, in registry order.
  std::vector<std::pair<ThreadId, Callstack>> get_callstacks();

  // One entry per registered thread, in registry order: its pthread id, call stack, serial, kernel
  // tid and names (status left Other).
  std::vector<ThreadCallstack> get_threads();

  // get_threads when call stacks are read from the interpreter's frame chains: every registered
  // thread that runs Python code of the main interpreter, its stack read with fault-safe copies.
  std::vector<ThreadCallstack> get_chain_threads();

  // Calls `visit` with each registered thread's stack, under the registry lock.
  void for_each_stack(const std::function<void(ThreadStack&)>& visit);

  size_t size();

 private:
  std::mutex mutex_;
  // Insertion order; removal moves the last entry into the hole. Guarded by mutex_.
  std::vector<std::pair<ThreadId, std::shared_ptr<ThreadStack>>> threads_;
};

// Created empty on first use; replaced by a new empty registry in a forked child.
extern constinit ProcessLazy<CurrentPythonFrames> ALL_THREAD_FRAMES;

}  // namespace kelvorine
