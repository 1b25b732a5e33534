// Thread statuses on Linux: the entries of /proc/self/task and the state letter of each
// /proc/self/task/TID/stat.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>

#include "core/kernel_thread_ids.hpp"
#include "core/thread_statuses.hpp"

namespace kelvorine {

std::optional<ThreadStatus> parse_stat_status(std::string_view stat) {
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= stat.size() || stat[close + 1] != ' ') return std::nullopt;
  return thread_status_from_state_letter(stat[close + 2]);
}

namespace {

// "pid (comm) S": the command name is at most 15 bytes, so the state letter lies well within the
// first 64 bytes; the rest of the line is not needed.
constexpr size_t STAT_PREFIX = 64;

std::optional<pid_t> parse_tid(const char* name) {
  std::string_view text(name);
  pid_t tid = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), tid);
  if (error != std::errc() || end != text.data() + text.size() || tid <= 0) return std::nullopt;
  return tid;
}

}  // namespace

Result<ThreadStatuses> get_thread_statuses() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return Error("Failed to list /proc/self/task");
  const int tasks_fd = dirfd(tasks);
  ThreadStatuses statuses;
  statuses.reserve(64);
  while (const dirent* entry = readdir(tasks)) {
    std::optional<pid_t> tid = parse_tid(entry->d_name);
    if (!tid) continue;  // "." and ".."
    char path[32];
    std::snprintf(path, sizeof path, "%d/stat", static_cast<int>(*tid));
    const int fd = openat(tasks_fd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // the thread ended since the listing
    char buffer[STAT_PREFIX];
    const ssize_t length = read(fd, buffer, sizeof buffer);
    close(fd);
    if (length <= 0) continue;  // ended while we read
    std::optional<ThreadStatus> status = parse_stat_status(std::string_view(buffer, static_cast<size_t>(length)));
    if (!status) continue;  // not a stat line: counted as missing, like a thread that ended
    std::optional<pthread_t> thread = pthread_for_kernel_thread(*tid);
    const ThreadId id = thread ? static_cast<ThreadId>(*thread) : static_cast<ThreadId>(*tid);
    statuses.insert_or_assign(id, *status);
  }
  closedir(tasks);
  return statuses;
}

}  // namespace kelvorine
