/*
 * Maps each status to a reader-facing label and to its variant name.
 */
#include "timeline/thread_status.hpp"

namespace kelvorine {

std::string_view thread_status_display(ThreadStatus status) {
  switch (status) {
    case ThreadStatus::Running: return "CPU";
    case ThreadStatus::Waiting: return "Waiting";
    case ThreadStatus::Uninterruptible: return "Uninterruptible wait";
    // Breaking to the shared return also yields "Other" for any out-of-range value, such as a wire
    // index of 7 cast to ThreadStatus.
    case ThreadStatus::Other: break;
  }
  return "Other";
}

std::string_view thread_status_name(ThreadStatus status) {
  switch (status) {
    case ThreadStatus::Running: return "Running";
    case ThreadStatus::Waiting: return "Waiting";
    case ThreadStatus::Uninterruptible: return "Uninterruptible";
    case ThreadStatus::Other: break;
  }
  return "Other";
}

}  // namespace kelvorine
