// Thread statuses from /proc/self/task, with real threads in known states.
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "core/kernel_thread_ids.hpp"
#include "core/thread_statuses.hpp"

namespace kelvorine {
namespace {

TEST(ThreadStatuses, ParseStatLines) {
  const std::pair<const char*, std::optional<ThreadStatus>> cases[] = {
      {"1234 (python3) R 1 1234 1234 0", ThreadStatus::Running},
      {"1234 (python3) S 1 1234", ThreadStatus::Waiting},
      {"7 (kworker) D 2", ThreadStatus::Uninterruptible},
      {"7 (stopped) T 2", ThreadStatus::Other},
      {"7 (a) b) S 1 2", ThreadStatus::Waiting},  // a ')' in the name: the last one counts
      {"9 (x) Z", ThreadStatus::Other},
      {"9 (x)", std::nullopt},
      {"9 (x) ", std::nullopt},
      {"garbage", std::nullopt},
      {"", std::nullopt},
  };
  for (auto [line, want] : cases) EXPECT_EQ(parse_stat_status(line), want) << line;
}

// A thread in a chosen state until released: spinning on the CPU, or blocked on a condition.
class StateThread {
 public:
  StateThread(bool spin, bool recorded) : thread_([this, spin, recorded] { run(spin, recorded); }) {
    while (tid_.load() == 0) std::this_thread::yield();
  }
  ~StateThread() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    done_.notify_all();
    thread_.join();
  }
  pid_t tid() const { return tid_.load(); }
  ThreadId id() const { return static_cast<ThreadId>(pthread_.load()); }

 private:
  void run(bool spin, bool recorded) {
    if (recorded) record_current_kernel_thread_id();
    pthread_.store(pthread_self());
    tid_.store(gettid());
    if (spin) {
      while (true) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (released_) return;
      }
    }
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return released_; });
  }

  std::mutex mutex_;
  std::condition_variable done_;
  bool released_ = false;
  std::atomic<pid_t> tid_{0};
  std::atomic<pthread_t> pthread_{};
  std::thread thread_;
};

// The status seen most often over a few scans (a spinning thread may briefly block on its mutex).
std::optional<ThreadStatus> usual_status(ThreadId id) {
  int seen[ALL_THREAD_STATUSES.size()] = {};
  for (int i = 0; i < 20; ++i) {
    auto statuses = get_thread_statuses();
    if (!statuses) return std::nullopt;
    auto it = statuses.value().find(id);
    if (it == statuses.value().end()) return std::nullopt;
    ++seen[thread_status_index(it->second)];
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return static_cast<ThreadStatus>(std::max_element(seen, seen + ALL_THREAD_STATUSES.size()) - seen);
}

// Until a scan shows `id` with status `want` (at most a few seconds on a busy machine): a thread
// just started is not yet in the state its test puts it in.
void wait_for_status(ThreadId id, ThreadStatus want) {
  for (int i = 0; i < 500; ++i) {
    auto statuses = get_thread_statuses();
    if (statuses && statuses.value().contains(id) && statuses.value().at(id) == want) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(ThreadStatuses, RealThreadsByTheirPthreadId) {
  StateThread spinner(true, true), sleeper(false, true);
  wait_for_status(sleeper.id(), ThreadStatus::Waiting);
  EXPECT_EQ(usual_status(spinner.id()), ThreadStatus::Running);
  EXPECT_EQ(usual_status(sleeper.id()), ThreadStatus::Waiting);
}

TEST(ThreadStatuses, UnknownKernelThreadIsKeyedByItsThreadId) {
  StateThread unknown(false, false);
  wait_for_status(static_cast<ThreadId>(unknown.tid()), ThreadStatus::Waiting);
  auto statuses = get_thread_statuses();
  ASSERT_TRUE(statuses.ok());
  EXPECT_FALSE(statuses.value().contains(unknown.id()));
  ASSERT_TRUE(statuses.value().contains(static_cast<ThreadId>(unknown.tid())));
  EXPECT_EQ(statuses.value().at(static_cast<ThreadId>(unknown.tid())), ThreadStatus::Waiting);
}

TEST(ThreadStatuses, EndedThreadIsGone) {
  ThreadId id;
  {
    StateThread brief(false, true);
    id = brief.id();
    ASSERT_TRUE(get_thread_statuses().value().contains(id));
  }
  EXPECT_FALSE(get_thread_statuses().value().contains(id));
}

}  // namespace
}  // namespace kelvorine
