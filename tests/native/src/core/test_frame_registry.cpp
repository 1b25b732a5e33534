// The per-thread frame stacks and their registry, without an interpreter: stacks are filled the
// way the frame hook fills them, and read the way the sampler reads them.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <set>
#include <thread>
#include <vector>

#include "core/current_python_frames.hpp"
#include "core/thread_stack.hpp"

namespace kelvorine {
namespace {

// Fills `stack` as if `depth` frames had been entered: entry i gets function i + 1 and the stored
// offset 10 * i; the top frame's live instruction pointer lives in `slot`.
void fill(ThreadStack& stack, uint16_t depth, const uint64_t* slot, uint64_t code_start) {
  for (size_t i = 0; i < std::min<size_t>(depth, ENTRY_CAPACITY); ++i) {
    stack.entries[i].function_id = i + 1;
    stack.entries[i].offset = static_cast<int32_t>(10 * i);
  }
  stack.top_instr_slot = reinterpret_cast<uint64_t>(slot);
  stack.top_code_start = code_start;
  stack.depth = depth;
}

TEST(ThreadStack, TopFrameCarriesTheLiveOffset) {
  ThreadStack stack;
  uint64_t code_start = 0x10000;
  uint64_t prev_instr = code_start + 46;
  fill(stack, 3, &prev_instr, code_start);
  Callstack c = stack.to_callstack(MemoryReader::self());
  ASSERT_EQ(c.calls.size(), 3u);
  EXPECT_EQ(c.calls[0], (CallSiteId{1, LineNumberInfo::bytecode_index(0)}));
  EXPECT_EQ(c.calls[1], (CallSiteId{2, LineNumberInfo::bytecode_index(10)}));
  EXPECT_EQ(c.calls[2], (CallSiteId{3, LineNumberInfo::bytecode_index(46)}));
  EXPECT_FALSE(c.cached_callstack_id.has_value());
}

TEST(ThreadStack, BeyondCapacityTheLastEntryKeepsItsStoredOffset) {
  ThreadStack stack;
  uint64_t prev_instr = 0x10000 + 46;
  fill(stack, 2500, &prev_instr, 0x10000);
  Callstack c = stack.to_callstack(MemoryReader::self());
  ASSERT_EQ(c.calls.size(), ENTRY_CAPACITY);
  EXPECT_EQ(c.calls.back(), (CallSiteId{ENTRY_CAPACITY, LineNumberInfo::bytecode_index(10 * (ENTRY_CAPACITY - 1))}));
}

TEST(ThreadStack, EmptyWhenNoFrameIsEntered) {
  ThreadStack stack;
  EXPECT_TRUE(stack.to_callstack(MemoryReader::self()).calls.empty());
  EXPECT_EQ(stack.get_current_bytecode_index(MemoryReader::self()), 0);  // no top frame yet
}

TEST(ThreadStack, UnreadableInstructionPointerDegradesInsteadOfFaulting) {
  // The frame the slot points into has been unmapped: the kernel read fails, the pointer counts
  // as 0, and 0 - start saturates at the bottom of the 32-bit range.
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  munmap(page, 4096);
  ThreadStack stack;
  fill(stack, 1, static_cast<const uint64_t*>(page), 0x7f0000000000);
  EXPECT_EQ(stack.get_current_bytecode_index(MemoryReader::self()), INT32_MIN);

  uint64_t far_pointer = 0x7fff00000000;  // further than 2^31 bytes past the start
  fill(stack, 1, &far_pointer, 0x1000);
  EXPECT_EQ(stack.get_current_bytecode_index(MemoryReader::self()), INT32_MAX);
}

TEST(CurrentPythonFrames, SnapshotsSeeEachThreadFullyRegisteredOrAbsent) {
  constexpr int THREADS = 4;
  CurrentPythonFrames registry;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      auto stack = std::make_shared<ThreadStack>();
      static thread_local uint64_t prev_instr;
      prev_instr = 0x20000 + 2 * t;
      for (int i = 0; i < 5; ++i) stack->entries[i].function_id = 1000 + t;
      stack->top_instr_slot = reinterpret_cast<uint64_t>(&prev_instr);
      stack->top_code_start = 0x20000;
      stack->depth = 5;
      while (!stop.load()) {
        registry.register_current_thread(stack);
        registry.unregister_current_thread();
      }
      registry.register_current_thread(stack);  // stays registered at the end
    });
  }
  size_t snapshots_with_threads = 0;
  // At least 20,000 snapshots, and keep going (up to a generous bound) until some of them caught
  // threads registered: on a loaded machine the threads may start late.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int round = 0; round < 20000 || (snapshots_with_threads < 100 && std::chrono::steady_clock::now() < give_up);
       ++round) {
    auto snapshot = registry.get_callstacks();
    ASSERT_LE(snapshot.size(), static_cast<size_t>(THREADS));
    for (const auto& [id, callstack] : snapshot) {
      ASSERT_EQ(callstack.calls.size(), 5u);
      uint64_t function = callstack.calls[0].function;
      ASSERT_GE(function, 1000u);
      ASSERT_LT(function, 1000u + THREADS);
      for (const auto& site : callstack.calls) ASSERT_EQ(site.function, function);
      EXPECT_EQ(callstack.calls.back().line_number.offset(), static_cast<int32_t>(2 * (function - 1000)));
    }
    snapshots_with_threads += !snapshot.empty();
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_GT(snapshots_with_threads, 0u);
  EXPECT_EQ(registry.size(), static_cast<size_t>(THREADS));
  // Distinct threads keep distinct entries; a thread registering twice replaces its entry.
  auto snapshot = registry.get_callstacks();
  std::set<ThreadId> ids;
  for (const auto& entry : snapshot) ids.insert(entry.first);
  EXPECT_EQ(ids.size(), static_cast<size_t>(THREADS));
}

TEST(CurrentPythonFrames, UnregisterRemovesOnlyTheLeavingThread) {
  CurrentPythonFrames registry;
  std::vector<ThreadId> order;
  std::atomic<int> step{0};
  auto run = [&](int me) {
    auto stack = std::make_shared<ThreadStack>();
    stack->entries[0].function_id = me;
    stack->depth = 1;
    while (step.load() != me) std::this_thread::yield();
    registry.register_current_thread(stack);
    step.fetch_add(1);
    while (step.load() != 10 + me) std::this_thread::yield();
    if (me == 0) registry.unregister_current_thread();
    step.fetch_add(1);
  };
  std::thread a(run, 0), b(run, 1), c(run, 2);
  while (step.load() != 3) std::this_thread::yield();
  auto before = registry.get_callstacks();
  step = 10;  // thread 0 leaves, then 1 and 2 just return
  while (step.load() != 13) std::this_thread::yield();
  a.join(), b.join(), c.join();
  auto after = registry.get_callstacks();
  auto functions = [](const auto& snapshot) {
    std::multiset<uint64_t> out;
    for (const auto& entry : snapshot) out.insert(entry.second.calls[0].function);
    return out;
  };
  EXPECT_EQ(functions(before), (std::multiset<uint64_t>{0, 1, 2}));
  EXPECT_EQ(functions(after), (std::multiset<uint64_t>{1, 2}));
}

}  // namespace
}  // namespace kelvorine
