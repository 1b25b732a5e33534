// One sampling tick (snapshot of the process, one slice of each timeline, call-stack counts) with
// 1, 10 and 50 threads that look like Python threads to the sampler (each registers a frame stack
// of depth 30, as the frame hook does, then waits) plus 20 native threads, next to its parts: the
// kernel's thread list alone and the frame stacks alone. The sampling interval (47 ms) is the
// yardstick: the tick's CPU time / 47 ms is the share of one core that sampling takes.
// The *FromChains variants read the same stacks the way the default frame source does: from
// interpreter frame chains (laid out by hand here with the pinned offsets), one fault-safe copy
// per frame and field group.
#include <benchmark/benchmark.h>

#include <pthread.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/current_python_frames.hpp"
#include "core/frame_chain.hpp"
#include "core/thread_stack.hpp"
#include "core/performance_tracker.hpp"
#include "core/thread_statuses.hpp"

namespace kelvorine {
namespace {

constexpr int NATIVE_THREADS = 20;
constexpr uint16_t DEPTH = 30;

// Threads that wait until the pool goes; `python` ones first register a frame stack.
class ThreadPool {
 public:
  ThreadPool(int python, int native) {
    for (int i = 0; i < python + native; ++i) {
      const bool registered = i < python;
      threads_.emplace_back([this, registered, i] {
        if (registered) {
          ThreadStack* stack = current_thread_stack();
          for (uint16_t d = 0; d < DEPTH; ++d) stack->entries[d].function_id = 1000 * (i % 7) + d;
          stack->depth = DEPTH;
          ALL_THREAD_FRAMES->register_current_thread(current_thread_stack_shared());
        }
        std::unique_lock<std::mutex> lock(mutex_);
        ++started_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
        if (registered) ALL_THREAD_FRAMES->unregister_current_thread();
      });
    }
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return started_ == python + native; });
  }
  ~ThreadPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int started_ = 0;
  bool released_ = false;
  std::vector<std::thread> threads_;
};

// A main interpreter whose thread states are those of the pool's Python threads, each running a
// chain of DEPTH frames (7 different functions, their ids cached in their code objects).
class FakeChains {
 public:
  explicit FakeChains(const std::vector<pthread_t>& threads) {
    CHAIN_INTERPRETER.code_type = address_of(make(8));
    CHAIN_INTERPRETER.code_index = 0;
    std::vector<uint64_t> codes;
    for (int f = 0; f < 7; ++f) {
      auto& extra = make(16);
      put<int64_t>(extra, 0, 1);
      put<uint64_t>(extra, 8, 5000 + f + 1);
      auto& code = make(KELVORINE_CODE_ADAPTIVE_OFFSET + 64);
      put(code, 8, CHAIN_INTERPRETER.code_type);
      put(code, KELVORINE_CODE_EXTRA_OFFSET, address_of(extra));
      codes.push_back(address_of(code));
    }
    auto& interpreter = make(64);
    uint64_t head = 0;
    for (pthread_t thread : threads) {
      uint64_t top = 0;
      for (uint16_t d = 0; d < DEPTH; ++d) {
        auto& frame = make(KELVORINE_FRAME_LOCALSPLUS_OFFSET + 8);
        put(frame, KELVORINE_FRAME_F_CODE_OFFSET, codes[d % 7]);
        put(frame, KELVORINE_FRAME_PREVIOUS_OFFSET, top);
        put(frame, KELVORINE_FRAME_PREV_INSTR_OFFSET, code_start_of(codes[d % 7]) + 2 * d);
        top = address_of(frame);
      }
      auto& cframe = make(16);
      put(cframe, KELVORINE_CFRAME_CURRENT_FRAME_OFFSET, top);
      auto& state = make(KELVORINE_TSTATE_NATIVE_THREAD_ID_OFFSET + 8);
      put(state, KELVORINE_TSTATE_NEXT_OFFSET, head);
      put(state, KELVORINE_TSTATE_INTERP_OFFSET, address_of(interpreter));
      put(state, KELVORINE_TSTATE_CFRAME_OFFSET, address_of(cframe));
      put(state, KELVORINE_TSTATE_THREAD_ID_OFFSET, static_cast<uint64_t>(thread));
      head = address_of(state);
    }
    put(interpreter, KELVORINE_INTERP_THREADS_HEAD_OFFSET, head);
    CHAIN_INTERPRETER.main_interpreter = address_of(interpreter);
    FRAME_SOURCE.store(FrameSource::Chain);
  }
  ~FakeChains() { FRAME_SOURCE.store(FrameSource::Hook); }

 private:
  template <class T>
  static void put(std::vector<unsigned char>& object, size_t offset, T value) {
    std::memcpy(object.data() + offset, &value, sizeof value);
  }
  static uint64_t address_of(std::vector<unsigned char>& object) { return reinterpret_cast<uint64_t>(object.data()); }
  std::vector<unsigned char>& make(size_t size) { return objects_.emplace_back(size, 0); }
  std::deque<std::vector<unsigned char>> objects_;
};

std::vector<pthread_t> registered_threads() {
  std::vector<pthread_t> threads;
  ALL_THREAD_FRAMES->for_each_stack([&](ThreadStack& stack) { threads.push_back(stack.thread_id); });
  return threads;
}

void BM_SamplingTickFromChains(benchmark::State& state) {
  ThreadPool pool(static_cast<int>(state.range(0)), NATIVE_THREADS);
  FakeChains chains(registered_threads());
  PerformanceTrackerInner inner;
  for (auto _ : state) inner.add_all_samples();
}

void BM_FrameChainsOnly(benchmark::State& state) {
  ThreadPool pool(static_cast<int>(state.range(0)), NATIVE_THREADS);
  FakeChains chains(registered_threads());
  for (auto _ : state) benchmark::DoNotOptimize(ALL_THREAD_FRAMES->get_threads());
}

void BM_SamplingTick(benchmark::State& state) {
  ThreadPool pool(static_cast<int>(state.range(0)), NATIVE_THREADS);
  PerformanceTrackerInner inner;
  for (auto _ : state) inner.add_all_samples();
}

void BM_ThreadStatusesOnly(benchmark::State& state) {
  ThreadPool pool(static_cast<int>(state.range(0)), NATIVE_THREADS);
  for (auto _ : state) benchmark::DoNotOptimize(get_thread_statuses());
}

void BM_FrameStacksOnly(benchmark::State& state) {
  ThreadPool pool(static_cast<int>(state.range(0)), NATIVE_THREADS);
  for (auto _ : state) benchmark::DoNotOptimize(ALL_THREAD_FRAMES->get_callstacks());
}

BENCHMARK(BM_SamplingTick)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ThreadStatusesOnly)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameStacksOnly)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SamplingTickFromChains)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameChainsOnly)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelvorine

BENCHMARK_MAIN();
