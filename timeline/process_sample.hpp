// One process at one instant, as the sampler sees it: every Python thread's call stack with its
// scheduling status, and how many of the other threads are in each status, grouped by the native
// library that started them.
//
// Wire form (little-endian, fixed width, no padding; see base/byte_codec.hpp):
//
//   u64 process_uid
//   u64 n, then n times:  u64 thread id | Callstack (callstack/callstack.hpp) | u32 status index |
//                         u64 serial | u32 kernel tid | bytes native name | bytes Python name
//   u64 m, then m times:  u64 FunctionId | f32 Running | f32 Waiting | f32 Uninterruptible | f32 Other
//   bytes program
// (bytes: u64 length, then the bytes)
//
// e.g. process 42 with no threads at all and no program is 32 bytes: 2A 00*7, then twenty-four 00.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/byte_codec.hpp"
#include "base/error.hpp"
#include "callstack/callstack.hpp"
#include "timeline/thread_id.hpp"
#include "timeline/thread_status.hpp"

namespace kelvorine {

namespace performance {
// The process that took a snapshot: its getpid(), zero-extended. Keys every per-process timeline.
// (The memory tracker has its own, 32-bit, memory::ProcessUid.)
using ProcessUid = uint64_t;
}  // namespace performance

// What one thread was doing in one time slice of a timeline.
struct CallstackWithStatus {
  enum class Tag : uint8_t {
    Unstarted = 0,  // not seen yet (also the default)
    Sampled = 1,    // seen: its status and call stack
    Finished = 2,   // seen before, absent from this slice
  };

  Tag tag = Tag::Unstarted;
  ThreadStatus status = ThreadStatus::Other;  // meaningful when Sampled
  std::shared_ptr<const Callstack> callstack;  // set when Sampled; shared, never changed

  static CallstackWithStatus unstarted() { return {}; }
  static CallstackWithStatus finished() { return {Tag::Finished, ThreadStatus::Other, nullptr}; }
  static CallstackWithStatus sampled(ThreadStatus status, std::shared_ptr<const Callstack> callstack) {
    return {Tag::Sampled, status, std::move(callstack)};
  }

  // Sampled values compare their status and call-stack contents.
  bool operator==(const CallstackWithStatus& other) const;
};

struct ThreadCallstack {
  ThreadId thread = 0;
  Callstack callstack;
  ThreadStatus status = ThreadStatus::Other;
  // Keys the thread's timeline: unlike `thread`, never given to two threads of one process.
  uint64_t serial = 0;
  uint32_t kernel_tid = 0;
  std::string native_name;  // empty: not known
  std::string python_name;  // empty: not known (or not a threading.Thread)
  bool operator==(const ThreadCallstack&) const = default;
};

using NativeThreadStatusCounts = boost::unordered_flat_map<FunctionId, StatusCounts>;

struct ProcessPerformanceSample {
  performance::ProcessUid process_uid = 0;
  // One per Python thread, in the order of the thread-frame registry.
  std::vector<ThreadCallstack> callstacks;
  // One per native library with at least one live non-Python thread; UNKNOWN_FUNCTION_ID gathers
  // the threads whose creator is not known.
  NativeThreadStatusCounts native_thread_status_counts;
  // What the process runs, for its heading: the program and its script (empty: not known).
  std::string program;

  bool operator==(const ProcessPerformanceSample&) const = default;

  void encode(ByteEncoder& out) const;
  static Result<ProcessPerformanceSample> decode(ByteDecoder& in);
};

void encode_thread_status(ByteEncoder& out, ThreadStatus status);
Result<ThreadStatus> decode_thread_status(ByteDecoder& in);

}  // namespace kelvorine
