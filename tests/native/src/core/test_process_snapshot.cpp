// Building a process snapshot: statuses joined to call stacks, other threads counted per library.
#include <gtest/gtest.h>

#include "core/process_snapshot.hpp"

namespace kelvorine {
namespace {

Callstack stack(FunctionId f) { return Callstack(std::vector<CallSiteId>{{f, LineNumberInfo::line_number(3)}}); }

StatusCounts counts(float running, float waiting, float uninterruptible, float other) {
  return StatusCounts{{running, waiting, uninterruptible, other}};
}

TEST(ProcessSnapshot, PythonThreadsCarryTheirStatusAndOthersAreCountedPerLibrary) {
  constexpr FunctionId LIBRARY = 0x5151;
  const ThreadStatuses statuses = {
      {1, ThreadStatus::Running},  // Python thread
      {3, ThreadStatus::Waiting},  // library thread
      {4, ThreadStatus::Waiting},  // library thread
      {5, ThreadStatus::Running},  // library thread
      {6, ThreadStatus::Waiting},  // the profiler's own thread: counted nowhere
      {7, ThreadStatus::Uninterruptible},  // unknown to the identifier
      {8, ThreadStatus::Other},            // unknown to the identifier
  };
  NativeThreadsIdentifier identifier(
      NativeThreadsIdentifier::Map{{3, LIBRARY}, {4, LIBRARY}, {5, LIBRARY}, {6, std::nullopt}, {1, LIBRARY}});
  ProcessPerformanceSample sample =
      build_process_sample(42, {{1, stack(10)}, {2, stack(20)}}, statuses, identifier);

  EXPECT_EQ(sample.process_uid, 42u);
  ASSERT_EQ(sample.callstacks.size(), 2u);
  EXPECT_EQ(sample.callstacks[0], (ThreadCallstack{1, stack(10), ThreadStatus::Running}));
  EXPECT_EQ(sample.callstacks[1], (ThreadCallstack{2, stack(20), ThreadStatus::Other}));  // no status known
  NativeThreadStatusCounts want = {{LIBRARY, counts(1, 2, 0, 0)}, {UNKNOWN_FUNCTION_ID, counts(0, 0, 1, 1)}};
  EXPECT_EQ(sample.native_thread_status_counts, want);
}

TEST(ProcessSnapshot, WithoutStatusesEveryPythonThreadIsOtherAndNothingIsCounted) {
  ProcessPerformanceSample sample =
      build_process_sample(1, {{1, stack(10)}}, ThreadStatuses{}, NativeThreadsIdentifier(NativeThreadsIdentifier::Map{}));
  ASSERT_EQ(sample.callstacks.size(), 1u);
  EXPECT_EQ(sample.callstacks[0].status, ThreadStatus::Other);
  EXPECT_TRUE(sample.native_thread_status_counts.empty());
}

TEST(ProcessSnapshot, WithoutPythonThreadsEveryThreadIsNative) {
  ProcessPerformanceSample sample = current_process();
  EXPECT_EQ(sample.process_uid, static_cast<uint64_t>(getpid()));
  EXPECT_TRUE(sample.callstacks.empty());
  float threads = 0;
  for (const auto& [library, c] : sample.native_thread_status_counts)
    for (float n : c.counts) threads += n;
  EXPECT_GE(threads, 1.0f);  // at least this test's own thread
}

}  // namespace
}  // namespace kelvorine
