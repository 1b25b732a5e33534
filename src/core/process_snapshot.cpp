#include "core/process_snapshot.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include <boost/unordered/unordered_flat_set.hpp>

#include "core/current_python_frames.hpp"

namespace kelvorine {

namespace {

std::string base_name(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The program and what it runs, from the command line: "python3 script.py", "python3 -m module",
// "python3 -c"; a program that is not an interpreter by its own name alone.
std::string program_from_command_line(std::string_view line) {
  std::vector<std::string_view> args;
  for (size_t at = 0; at < line.size() && args.size() < 3;) {
    size_t end = line.find('\0', at);
    if (end == std::string_view::npos) end = line.size();
    args.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  if (args.empty()) return {};
  std::string program = base_name(args[0]);
  if (args.size() < 2 || program.rfind("python", 0) != 0) return program;
  if (args[1] == "-m" || args[1] == "-c") {
    program.append(" ").append(args[1]);
    if (args[1] == "-m" && args.size() > 2) program.append(" ").append(args[2]);
  } else if (!args[1].starts_with("-")) {
    program.append(" ").append(args[1]);
  }
  return program;
}

// Read once per sampling thread and process (a forked child reads its own again); no lock, so a
// fork can never leave one held.
std::string current_program() {
  thread_local pid_t read_by = 0;
  thread_local std::string program;
  if (read_by != getpid()) {
    read_by = getpid();
    std::string line;
    if (FILE* file = std::fopen("/proc/self/cmdline", "re")) {
      char buffer[4096];
      size_t n = std::fread(buffer, 1, sizeof buffer, file);
      std::fclose(file);
      line.assign(buffer, n);
    }
    program = program_from_command_line(line);
  }
  return program;
}

}  // namespace

ProcessPerformanceSample build_process_sample(performance::ProcessUid process_uid,
                                              std::vector<ThreadCallstack> threads,
                                              const ThreadStatuses& statuses,
                                              const NativeThreadsIdentifier& identifier) {
  ProcessPerformanceSample sample;
  sample.process_uid = process_uid;
  boost::unordered_flat_set<ThreadId> python_threads;
  python_threads.reserve(threads.size());
  sample.callstacks.reserve(threads.size());
  for (ThreadCallstack& entry : threads) {
    python_threads.insert(entry.thread);
    auto status = statuses.find(entry.thread);
    entry.status = status == statuses.end() ? ThreadStatus::Other : status->second;
    sample.callstacks.push_back(std::move(entry));
  }

  for (const auto& [thread, status] : statuses) {
    if (python_threads.contains(thread)) continue;  // its status travels with its call stack
    FunctionId library = UNKNOWN_FUNCTION_ID;
    if (const LibraryId* known = identifier.find(thread)) {
      if (!known->has_value()) continue;  // one of the profiler's own threads
      library = **known;
    }
    sample.native_thread_status_counts[library][status] += 1.0f;
  }
  return sample;
}

ProcessPerformanceSample current_process() {
  const auto process_uid = static_cast<performance::ProcessUid>(static_cast<uint32_t>(getpid()));
  // The registry's lock and the identifier's are taken one after the other, never together.
  std::vector<ThreadCallstack> threads = ALL_THREAD_FRAMES->get_threads();
  Result<ThreadStatuses> statuses = get_thread_statuses();
  if (!statuses) statuses = ThreadStatuses{};
  NativeThreadsIdentifier identifier = NativeThreadsIdentifier::create();
  ProcessPerformanceSample sample = build_process_sample(process_uid, std::move(threads), statuses.value(), identifier);
  sample.program = current_program();
  return sample;
}

}  // namespace kelvorine
