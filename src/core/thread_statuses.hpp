// The scheduling status of every thread of this process, keyed by ThreadId.
#pragma once

#include <optional>
#include <string_view>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/error.hpp"
#include "timeline/thread_id.hpp"
#include "timeline/thread_status.hpp"

namespace kelvorine {

using ThreadStatuses = boost::unordered_flat_map<ThreadId, ThreadStatus>;

// Every live thread of the process. A thread that ends during the scan is simply missing. Threads
// the profiler has met are keyed by their pthread_t; a kernel thread it never met (made by a raw
// clone, or started before the profiler) is keyed by its kernel thread id, which can never equal
// a pthread_t (those are addresses far above the largest thread id), so it counts as a native
// thread of unknown origin. Fails only when the thread list cannot be read at all.
Result<ThreadStatuses> get_thread_statuses();

// The run-state letter of a /proc/.../stat line ("pid (comm) S ..."), mapped to a status; nothing
// when the text is not such a line. The command name may hold spaces and parentheses, so the
// state is found after the last ')'.
std::optional<ThreadStatus> parse_stat_status(std::string_view stat);

}  // namespace kelvorine
