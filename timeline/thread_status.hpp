// A thread's scheduling status as the kernel reports it, and counts of threads per status.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace kelvorine {

// Variant order is the wire index (u32) and the order of StatusCounts (the order the report's
// native-thread charts use too).
enum class ThreadStatus : uint32_t { Running = 0, Waiting = 1, Uninterruptible = 2, Other = 3 };
inline constexpr std::array<ThreadStatus, 4> ALL_THREAD_STATUSES = {ThreadStatus::Running, ThreadStatus::Waiting,
                                                                    ThreadStatus::Uninterruptible, ThreadStatus::Other};

constexpr uint32_t thread_status_index(ThreadStatus status) { return static_cast<uint32_t>(status); }

// What a person reads: "CPU", "Waiting", "Uninterruptible wait", "Other".
std::string_view thread_status_display(ThreadStatus status);
// The variant's name, for textual formats: "Running", "Waiting", "Uninterruptible", "Other".
std::string_view thread_status_name(ThreadStatus status);

// Linux run-state letter (field 3 of /proc/.../stat): R running or runnable, S sleeping, D in an
// uninterruptible wait; every other letter (stopped, traced, zombie, idle, ...) is Other.
constexpr ThreadStatus thread_status_from_state_letter(char state) {
  switch (state) {
    case 'R': return ThreadStatus::Running;
    case 'S': return ThreadStatus::Waiting;
    case 'D': return ThreadStatus::Uninterruptible;
    default: return ThreadStatus::Other;
  }
}

// Number of threads in each status, indexed by ThreadStatus. Whole numbers in a snapshot; means
// once a timeline has averaged them.
struct StatusCounts {
  std::array<float, ALL_THREAD_STATUSES.size()> counts{};

  float& operator[](ThreadStatus status) { return counts[thread_status_index(status)]; }
  float operator[](ThreadStatus status) const { return counts[thread_status_index(status)]; }
  bool operator==(const StatusCounts&) const = default;
};

}  // namespace kelvorine
