#include "core/current_python_frames.hpp"

#include "core/thread_state.hpp"

namespace kelvorine {

constinit ProcessLazy<CurrentPythonFrames> ALL_THREAD_FRAMES;

void CurrentPythonFrames::register_current_thread(std::shared_ptr<ThreadStack> stack) {
  NoTracking guard;
  ThreadId key = static_cast<ThreadId>(pthread_self());
  std::shared_ptr<ThreadStack> replaced;  // released after the lock
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& entry : threads_) {
    if (entry.first == key) {
      replaced = std::exchange(entry.second, std::move(stack));
      return;
    }
  }
  threads_.emplace_back(key, std::move(stack));
}

void CurrentPythonFrames::unregister_current_thread() {
  NoTracking guard;
  ThreadId key = static_cast<ThreadId>(pthread_self());
  std::shared_ptr<ThreadStack> removed;
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < threads_.size(); ++i) {
    if (threads_[i].first != key) continue;
    removed = std::move(threads_[i].second);
    if (i + 1 != threads_.size()) threads_[i] = std::move(threads_.back());
    threads_.pop_back();
    return;
  }
}

std::vector<std::pair<ThreadId, Callstack>> CurrentPythonFrames::get_callstacks() {
  MemoryReader reader = MemoryReader::self();
  std::vector<std::pair<ThreadId, Callstack>> result;
  std::lock_guard<std::mutex> lock(mutex_);
  result.reserve(threads_.size());
  for (const auto& [id, stack] : threads_) result.emplace_back(id, stack->to_callstack(reader));
  return result;
}

std::vector<ThreadCallstack> CurrentPythonFrames::get_threads() {
  MemoryReader reader = MemoryReader::self();
  std::vector<ThreadCallstack> result;
  std::lock_guard<std::mutex> lock(mutex_);
  result.reserve(threads_.size());
  for (const auto& [id, stack] : threads_) {
    ThreadStack::Names names = stack->names();
    result.push_back({id, stack->to_callstack(reader), ThreadStatus::Other, stack->serial, stack->kernel_tid,
                      std::move(names.native), std::move(names.python)});
  }
  return result;
}

void CurrentPythonFrames::for_each_stack(const std::function<void(ThreadStack&)>& visit) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& entry : threads_) visit(*entry.second);
}

size_t CurrentPythonFrames::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_.size();
}

}  // namespace kelvorine
