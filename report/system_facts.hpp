// Facts about the machine and the process shown on the report page, read from Linux: host name,
// operating system, usable CPUs, the command line, and times in RFC 3339 form. None of them fails:
// an unavailable fact reads "?" (times: "error-getting-time"), the CPU count is at least 1.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvorine {

inline constexpr const char* UNKNOWN_FACT = "?";
inline constexpr const char* TIME_FALLBACK = "error-getting-time";

// The kernel's host name.
std::string host_name();

// PRETTY_NAME of /etc/os-release (or /usr/lib/os-release), " (", the kernel release, ")":
// "Debian GNU/Linux 12 (bookworm) (6.1.0-18-amd64)".
std::string os_description();

// The CPUs this process may run on (its affinity mask), further limited by a cgroup CPU quota when
// one is set on its cgroup or an ancestor (v2 cpu.max, v1 cpu.cfs_quota_us / cpu.cfs_period_us),
// rounded up; at least 1.
uint32_t available_cpus();

// The process's arguments (/proc/self/cmdline) joined by one space.
std::string process_command_line();

// "2024-05-01T12:34:56.123456Z"; TIME_FALLBACK when the time cannot be written in this form.
std::string format_rfc3339_utc(std::chrono::system_clock::time_point time);

// The parts above, split out so they can be checked on given text and directory trees.
namespace system_facts_detail {

// The unquoted PRETTY_NAME of an os-release text, if it has one.
std::optional<std::string> os_release_pretty_name(std::string_view os_release);

// Arguments separated by NUL (a trailing NUL or not), joined by one space.
std::string join_command_line(std::string_view cmdline);

// The smallest CPU quota (quota / period, in CPUs) set on the cgroup of the process or any of its
// ancestors, for cgroup v2 and v1 "cpu" hierarchies alike, given the texts of /proc/self/cgroup and
// /proc/self/mountinfo. Limit files are read below `fs_root` ("" for the real file system).
std::optional<double> cgroup_cpu_quota(std::string_view proc_self_cgroup, std::string_view mountinfo,
                                       const std::string& fs_root);

// min(affinity CPUs, quota rounded up), at least 1.
uint32_t combine_cpu_limits(uint32_t affinity_cpus, std::optional<double> quota);

}  // namespace system_facts_detail

}  // namespace kelvorine
