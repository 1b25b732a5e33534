// A process-wide value created on first use and never freed.
//
// Fork policy: in a forked child, `forget_after_fork` returns the value to "not yet created"
// without running its destructor. The inherited object may hold locks taken by threads that do
// not exist in the child, so it is leaked rather than cleaned up; the next use builds a fresh one.
//
// The type is constant-initialised (constinit-friendly), so it is usable from the allocation
// replacements before any static constructor of the library has run.
#pragma once

#include <atomic>
#include <mutex>
#include <new>

namespace kelvorine {

template <typename T>
class ProcessLazy {
 public:
  using Factory = T* (*)();

  constexpr ProcessLazy() : make_(&default_make) {}
  constexpr explicit ProcessLazy(Factory make) : make_(make) {}
  ProcessLazy(const ProcessLazy&) = delete;
  ProcessLazy& operator=(const ProcessLazy&) = delete;

  // The value, creating it on the first call; concurrent first calls wait for the one creation.
  T& get() {
    T* p = value_.load(std::memory_order_acquire);
    if (p != nullptr) return *p;
    std::lock_guard<std::mutex> lock(mutex_);
    p = value_.load(std::memory_order_relaxed);
    if (p == nullptr) {
      p = make_();
      value_.store(p, std::memory_order_release);
    }
    return *p;
  }
  T* operator->() { return &get(); }
  // The value if it was created already, else nullptr (never creates it).
  T* get_if_created() { return value_.load(std::memory_order_acquire); }
  T& operator*() { return get(); }

  // Only in a freshly forked child, while it is single-threaded.
  void forget_after_fork() { replace_after_fork(nullptr); }
  // The same, with the child's value given instead of created on its first use.
  void replace_after_fork(T* value) {
    value_.store(value, std::memory_order_relaxed);
    new (&mutex_) std::mutex();  // the parent's lock may have been held at fork time
  }

 private:
  static T* default_make() { return new T(); }

  std::atomic<T*> value_{nullptr};
  std::mutex mutex_;
  Factory make_;
};

}  // namespace kelvorine
