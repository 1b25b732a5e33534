// The process's settings and role, read once per process image from the environment.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "core/process_lazy.hpp"

namespace kelvorine {

// Address of the report service when KELVORINE_SERVER is not set.
inline constexpr const char* DEFAULT_REPORT_SERVER = "https://reports.kelvorine.dev";

struct ParentProcess {
  std::optional<std::string> output_path;
  std::optional<std::string> job_id;
  std::string server;
  bool report = true;
  // The IPC directory, created during loading and kept for the life of the process.
  std::string ipc_directory;
};

// A child's commands travel to the parent through CHILD_COMMAND_CHANNEL
// (state_thread/child_command_channel.hpp), not through here.
struct ChildProcess {
  std::string ipc_directory;
};

struct Configuration {
  std::variant<ParentProcess, ChildProcess> mode;
  bool open_browser = false;
  // KELVORINE_FRAMES=hook: Python call stacks are kept by a frame-evaluation hook instead of being
  // read from the interpreter's frame chains ("chain", the default).
  bool frame_hook = false;

  bool is_child() const { return std::holds_alternative<ChildProcess>(mode); }
  ParentProcess* parent() { return std::get_if<ParentProcess>(&mode); }
  ChildProcess* child() { return std::get_if<ChildProcess>(&mode); }

  // Builds the configuration from the environment, or ends the process with status 1 after
  // "Kelvorine configuration error, exiting!" and the error on standard error.
  static Configuration* load();
  // The configuration of a child forked from a process with this one: its settings, the child's
  // role and the same IPC directory. Taken from memory, not from the environment, which the
  // program may have changed since the profiler read it.
  Configuration* for_forked_child() const;
};

// Loaded on first access, never freed; forgotten (not cleaned up) in a forked child.
extern constinit ProcessLazy<Configuration> CONFIGURATION;

// Whether this process created the run's IPC directory (the root of the run, not a forked copy).
bool owns_ipc_directory();

// Removes the IPC directory with its socket, once, when this process created it; children that
// connect afterwards find no run. Called at exit, before this process image execs another, and
// before a terminating signal ends a process without running exit handlers.
void remove_owned_ipc_directory();

}  // namespace kelvorine
