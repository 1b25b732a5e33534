/*
 * Gathers facts about the host and process for the report from Linux sources. These are the host
 * name, an OS description from os-release and uname, the command line, an RFC 3339 UTC time and
 * the number of CPUs the process may use. The CPU count is the smaller of the affinity mask size
 * and the tightest cgroup quota, rounded up. The quota search finds the cgroup mounts in mountinfo
 * and the process's cgroup path in /proc/self/cgroup, then reads quota files from that cgroup up
 * to the mount point. The parsers in system_facts_detail take file text and a root prefix as
 * arguments; available_cpus feeds them the real files with an empty root.
 */
#include "report/system_facts.hpp"

#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace kelvorine {

namespace {

// Gives nothing when the file cannot be opened or a read fails; an empty file gives an empty
// string.
std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return content.str();
}

// n separators give n+1 pieces, and empty pieces are kept. For example, "a,,b" gives "a", "", "b",
// and empty text gives one empty piece.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t at = text.find(separator); at != std::string_view::npos; at = text.find(separator, start)) {
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  out.push_back(text.substr(start));
  return out;
}

// Strips spaces, tabs and carriage returns from both ends, but a newline only from the end.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// After trimming, the whole text must be a decimal integer. "12x" or an empty string gives
// nothing, and "-1" parses as -1.
std::optional<int64_t> parse_int(std::string_view text) {
  text = trim(text);
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// mountinfo writes space, tab, newline and backslash in paths as three-digit octal escapes.
std::string unescape_mount_path(std::string_view path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    // Example: "\040" gives 0×64 + 4×8 + 0 = 32, a space. A backslash not followed by three octal
    // digits is copied as it is.
    if (path[i] == '\\' && i + 3 < path.size()) {
      const std::string_view digits = path.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += path[i];
  }
  return out;
}

// v2 is true only for a cgroup2 mount; v1 mounts kept here carry the "cpu" controller.
struct CgroupMount {
  bool v2;
  std::string root;         // the part of the hierarchy mounted there
  std::string mount_point;
};

// The cgroup mounts that can carry a CPU quota: cgroup2, and cgroup (v1) with the "cpu" controller.
std::vector<CgroupMount> cpu_cgroup_mounts(std::string_view mountinfo) {
  std::vector<CgroupMount> out;
  for (std::string_view line : split(mountinfo, '\n')) {
    // id parent major:minor root mount-point options [optional fields...] - type source super-options
    const size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const auto before = split(line.substr(0, dash), ' ');
    const auto after = split(line.substr(dash + 3), ' ');
    // Lines with too few fields on either side of the dash are skipped.
    if (before.size() < 5 || after.size() < 3) continue;
    // Field 4 is the mounted root and field 5 the mount point; after the dash come the filesystem
    // type, the source and the super options.
    CgroupMount mount{after[0] == "cgroup2", unescape_mount_path(before[3]), unescape_mount_path(before[4])};
    // A v1 mount is kept only when "cpu" appears among its super options; for example,
    // "rw,cpu,cpuacct" qualifies. Mounts of any other type are dropped.
    if (after[0] == "cgroup") {
      const auto options = split(after[2], ',');
      if (std::find(options.begin(), options.end(), "cpu") == options.end()) continue;
    } else if (!mount.v2) {
      continue;
    }
    out.push_back(std::move(mount));
  }
  return out;
}

// The cgroup path of the process in the v2 hierarchy ("0::path") or the v1 hierarchy with "cpu".
std::optional<std::string> cgroup_path(std::string_view proc_self_cgroup, bool v2) {
  for (std::string_view line : split(proc_self_cgroup, '\n')) {
    const size_t first = line.find(':');
    // The second colon is searched for only after a first one is found, so a line with fewer than
    // two colons is skipped.
    const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = trim(line.substr(second + 1));
    if (v2 && id == "0" && controllers.empty()) return std::string(path);
    if (!v2) {
      const auto names = split(controllers, ',');
      if (std::find(names.begin(), names.end(), "cpu") != names.end()) return std::string(path);
    }
  }
  return std::nullopt;
}

// The quota set in one cgroup directory, in CPUs; nothing when unlimited or unreadable.
std::optional<double> quota_in(const std::string& directory, bool v2) {
  if (v2) {
    const auto text = read_small_file(directory + "/cpu.max");  // "max 100000" or "200000 100000"
    if (!text) return std::nullopt;
    const auto fields = split(trim(*text), ' ');
    if (fields.size() != 2) return std::nullopt;
    const auto quota = parse_int(fields[0]), period = parse_int(fields[1]);
    if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
    return static_cast<double>(*quota) / static_cast<double>(*period);
  }
  const auto quota_text = read_small_file(directory + "/cpu.cfs_quota_us");  // -1 when unlimited
  const auto period_text = read_small_file(directory + "/cpu.cfs_period_us");
  if (!quota_text || !period_text) return std::nullopt;
  const auto quota = parse_int(*quota_text), period = parse_int(*period_text);
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

// Doubles the mask from 1024 up to 2^20 CPUs for as long as sched_getaffinity fails with EINVAL.
// Any other failure falls back to the online CPU count. Either way the result is at least 1.
uint32_t affinity_cpus() {
  // Start with room for 1024 CPUs and grow while the kernel's mask is larger.
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return 1;
    const size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int status = sched_getaffinity(0, size, set);
    const int count = status == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (status == 0) return static_cast<uint32_t>(std::max(count, 1));
    if (errno != EINVAL) break;
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<uint32_t>(online) : 1;
}

}  // namespace

namespace system_facts_detail {

// Only the first PRETTY_NAME line counts. Matching outer quotes are stripped, and inside double
// quotes a backslash before ", \, $ or ` is dropped. Example: "A \"B\"" gives A "B". An empty
// value gives nothing.
std::optional<std::string> os_release_pretty_name(std::string_view os_release) {
  for (std::string_view line : split(os_release, '\n')) {
    line = trim(line);
    constexpr std::string_view KEY = "PRETTY_NAME=";
    if (line.substr(0, KEY.size()) != KEY) continue;
    std::string_view value = line.substr(KEY.size());
    std::string out;
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      const char quote = value.front();
      value = value.substr(1, value.size() - 2);
      for (size_t i = 0; i < value.size(); ++i) {
        // Inside double quotes the shell escapes \" \\ \$ \` apply.
        if (quote == '"' && value[i] == '\\' && i + 1 < value.size() &&
            std::string_view("\"\\$`").find(value[i + 1]) != std::string_view::npos) {
          ++i;
        }
        out += value[i];
      }
    } else {
      out = std::string(value);
    }
    if (out.empty()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

// The arguments are NUL-separated with a trailing NUL. Example: "python\0x.py\0" gives "python
// x.py".
std::string join_command_line(std::string_view cmdline) {
  if (!cmdline.empty() && cmdline.back() == '\0') cmdline.remove_suffix(1);
  std::string out(cmdline);
  std::replace(out.begin(), out.end(), '\0', ' ');
  return out;
}

// Takes the smallest quota over every CPU cgroup mount and every directory on the way up. Example:
// mount root "/" at /sys/fs/cgroup with path /a/b reads /sys/fs/cgroup/a/b, then /sys/fs/cgroup/a,
// then /sys/fs/cgroup. It gives nothing when no directory has a quota.
std::optional<double> cgroup_cpu_quota(std::string_view proc_self_cgroup, std::string_view mountinfo,
                                       const std::string& fs_root) {
  std::optional<double> smallest;
  for (const CgroupMount& mount : cpu_cgroup_mounts(mountinfo)) {
    const auto path = cgroup_path(proc_self_cgroup, mount.v2);
    if (!path) continue;
    // The process's cgroup must lie inside the mounted part of the hierarchy.
    std::string_view relative = *path;
    if (mount.root != "/") {
      // Example: root "/docker" with path "/docker/x" leaves "/x". A path such as "/dockerx" fails
      // the slash check below and is skipped.
      if (relative.substr(0, mount.root.size()) != mount.root) continue;
      relative.remove_prefix(mount.root.size());
      if (!relative.empty() && relative.front() != '/') continue;
    }
    // From the process's cgroup up to the mount point: a quota anywhere on the way applies.
    std::string directory = fs_root + mount.mount_point;
    if (!relative.empty() && relative != "/") directory += std::string(relative);
    const std::string top = fs_root + mount.mount_point;
    for (;;) {
      if (const auto quota = quota_in(directory, mount.v2)) smallest = smallest ? std::min(*smallest, *quota) : *quota;
      // The walk stops at the mount point. The check on slash keeps it from cutting into the mount
      // point's own path.
      if (directory.size() <= top.size()) break;
      const size_t slash = directory.rfind('/');
      if (slash == std::string::npos || slash < top.size()) break;
      directory.resize(slash);
    }
  }
  return smallest;
}

// Example: affinity 8 with quota 1.5 gives ceil 2, so 2 CPUs. A quota of 0.2 gives 1, and a quota
// of 12 leaves 8. A zero affinity counts as 1.
uint32_t combine_cpu_limits(uint32_t affinity, std::optional<double> quota) {
  uint32_t cpus = std::max<uint32_t>(affinity, 1);
  if (quota && *quota > 0) {
    const double whole = std::ceil(*quota);
    if (whole < static_cast<double>(cpus)) cpus = static_cast<uint32_t>(whole);
  }
  return std::max<uint32_t>(cpus, 1);
}

}  // namespace system_facts_detail

std::string host_name() {
  // The buffer is zero-filled and one byte longer than the size passed, so a truncated name still
  // ends in a NUL.
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') return UNKNOWN_FACT;
  return name;
}

std::string os_description() {
  std::string pretty = UNKNOWN_FACT;
  // The first file that can be read decides, even if it has no usable PRETTY_NAME; the second file
  // is then not tried.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    if (const auto text = read_small_file(path)) {
      if (auto name = system_facts_detail::os_release_pretty_name(*text)) pretty = std::move(*name);
      break;
    }
  }
  struct utsname uts {};
  const std::string release = uname(&uts) == 0 && uts.release[0] != '\0' ? std::string(uts.release) : UNKNOWN_FACT;
  // Either part falls back to UNKNOWN_FACT on its own, as in "? (6.1.0-18-amd64)".
  return pretty + " (" + release + ")";
}

uint32_t available_cpus() {
  const auto cgroup = read_small_file("/proc/self/cgroup");
  const auto mountinfo = read_small_file("/proc/self/mountinfo");
  std::optional<double> quota;
  // An empty root makes the quota search read the real /sys paths named in mountinfo.
  if (cgroup && mountinfo) quota = system_facts_detail::cgroup_cpu_quota(*cgroup, *mountinfo, "");
  return system_facts_detail::combine_cpu_limits(affinity_cpus(), quota);
}

std::string process_command_line() {
  const auto cmdline = read_small_file("/proc/self/cmdline");
  // An empty cmdline gives UNKNOWN_FACT rather than an empty command.
  if (!cmdline || cmdline->empty()) return UNKNOWN_FACT;
  return system_facts_detail::join_command_line(*cmdline);
}

// The seconds are floored and the remainder kept non-negative. Example: 0.5 s before the epoch
// gives whole seconds -1 and rest 0.5 s, so 1969-12-31T23:59:59.500000Z. Years outside 0 to 9999,
// a gmtime_r failure or any exception give TIME_FALLBACK.
std::string format_rfc3339_utc(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  try {
    // Whole seconds rounded down (also before 1970) and the rest, without leaving the clock's range.
    const auto since_epoch = time.time_since_epoch();
    int64_t whole_seconds = since_epoch / std::chrono::seconds(1);
    auto rest = since_epoch % std::chrono::seconds(1);
    if (rest < rest.zero()) {
      --whole_seconds;
      rest += std::chrono::seconds(1);
    }
    const auto micros = duration_cast<microseconds>(rest).count();
    const std::time_t t = static_cast<std::time_t>(whole_seconds);
    std::tm tm{};
    if (gmtime_r(&t, &tm) == nullptr) return TIME_FALLBACK;
    // RFC 3339 has four-digit years only.
    if (tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999) return TIME_FALLBACK;
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z", tm, micros);
  } catch (const std::exception&) {
    return TIME_FALLBACK;
  }
}

}  // namespace kelvorine
