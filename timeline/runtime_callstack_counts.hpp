// How often each (call stack, status) pair was sampled over a whole job: the data of the runtime
// flamegraph. Keys compare by call-stack content and status, so the same stack seen with two
// statuses is two entries.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/unordered/unordered_flat_map.hpp>

#include "callstack/callstack.hpp"
#include "timeline/thread_status.hpp"

namespace kelvorine {

struct CallstackStatus {
  std::shared_ptr<const Callstack> callstack;  // never null
  ThreadStatus status = ThreadStatus::Other;
};

namespace detail {
// Lookups by a borrowed call stack, so counting a stack seen before allocates nothing.
struct CallstackStatusView {
  const Callstack* callstack;
  ThreadStatus status;
};
struct CallstackStatusHash {
  using is_transparent = void;
  size_t operator()(const CallstackStatus& key) const { return (*this)(CallstackStatusView{key.callstack.get(), key.status}); }
  size_t operator()(const CallstackStatusView& key) const { return key.callstack->hash(thread_status_index(key.status)); }
};
struct CallstackStatusEqual {
  using is_transparent = void;
  static CallstackStatusView view(const CallstackStatus& key) { return {key.callstack.get(), key.status}; }
  static CallstackStatusView view(const CallstackStatusView& key) { return key; }
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    CallstackStatusView x = view(a), y = view(b);
    return x.status == y.status && *x.callstack == *y.callstack;
  }
};
}  // namespace detail

class RuntimeCallstackCounts {
 public:
  using Map = boost::unordered_flat_map<CallstackStatus, uint64_t, detail::CallstackStatusHash,
                                        detail::CallstackStatusEqual>;

  // Counts one sample (the count stops at the largest 64-bit value) and returns the shared call
  // stack kept for the pair: an equal one already counted is reused, so the timelines that hold
  // the returned value share one copy of every distinct stack.
  std::shared_ptr<const Callstack> add(Callstack callstack, ThreadStatus status);

  // 0 for a pair never counted.
  uint64_t count(const Callstack& callstack, ThreadStatus status) const;
  const Map& map() const { return map_; }
  size_t size() const { return map_.size(); }

 private:
  Map map_;
};

}  // namespace kelvorine
