#include "core/configuration.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "core/logging.hpp"
#include "base/error.hpp"
#include "core/thread_state.hpp"
#include "base/utf8.hpp"

namespace kelvorine {

constinit ProcessLazy<Configuration> CONFIGURATION{&Configuration::load};

namespace {

// The places where Python's tempfile module looks for its temporary directory, in its order:
// TMPDIR, TEMP and TMP when set, then /tmp, /var/tmp, /usr/tmp, then the current directory. Each
// is made absolute and normalised (the IPC directory's path is published to programs that may
// run elsewhere). Values that are not UTF-8 are skipped: the published path must be readable as
// UTF-8 by the programs that follow the run.
std::vector<std::string> temporary_directory_candidates() {
  std::vector<std::string> candidates;
  for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
    if (auto value = getenv_utf8(name); value && !value->empty()) candidates.push_back(*value);
  }
  for (const char* fixed : {"/tmp", "/var/tmp", "/usr/tmp"}) candidates.emplace_back(fixed);
  std::error_code error;
  std::filesystem::path cwd = std::filesystem::current_path(error);
  if (!error) candidates.push_back(cwd.string());
  for (std::string& candidate : candidates) {
    std::filesystem::path path(candidate);
    if (path.is_relative() && !error) path = cwd / path;
    std::string normal = path.lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    candidate = std::move(normal);
  }
  return candidates;
}

// ".tmp" followed by 6 random alphanumeric characters, in the first usable temporary directory:
// the directory is created in each candidate in turn, and the first one where that works is the
// temporary directory, as the first one where a file can be created is for Python's tempfile. The
// directory is private to the user (0700): it holds the socket through which child processes
// send their allocations to this process. A name that already exists is never reused.
Result<std::string> create_ipc_directory() {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::vector<std::string> candidates = temporary_directory_candidates();
  std::string tried;
  for (const std::string& base : candidates) {
    std::string prefix = base == "/" ? "/.tmp" : base + "/.tmp";
    bool usable = true;
    for (int attempt = 0; attempt < 100 && usable; ++attempt) {
      unsigned char random[6];
      if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        for (auto& r : random) r = static_cast<unsigned char>(std::rand());
      }
      std::string path = prefix;
      for (unsigned char r : random) path += alphabet[r % (sizeof(alphabet) - 1)];
      if (mkdir(path.c_str(), 0700) == 0) return path;
      usable = errno == EEXIST;  // anything else: this directory is not usable, try the next
    }
    tried += (tried.empty() ? "" : ", ") + base;
  }
  return Error("Failed to create IPC directory: no usable temporary directory found in " + tried);
}

// Set once in the parent that created the IPC directory; read by the exit handler.
std::string* OWNED_IPC_DIRECTORY = nullptr;
pid_t OWNED_IPC_DIRECTORY_PID = 0;

// Runs at process exit (C atexit, after the interpreter has finalised). Forked children inherit
// the handler but not the directory: only the process that created it removes it, so a child that
// exits early does not pull the socket away from its parent and its siblings.
void remove_ipc_directory_at_exit() { remove_owned_ipc_directory(); }

// Both lines carry the prefix of the system's other messages on standard error. The IPC
// directory, when this process made one already, goes first: _exit runs no exit handler.
[[noreturn]] void exit_with_configuration_error(const Error& error) {
  remove_ipc_directory_at_exit();
  std::string text = "=kelvorine= Kelvorine configuration error, exiting!\n=kelvorine= " + error.message() + "\n";
  ssize_t ignored = write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
  _exit(1);
}

bool is_directory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p with mode 0777 (as reduced by the umask). A component that already exists must be a
// directory: EEXIST from a dangling symlink or a file is a failure, not success.
bool create_dir_all(const std::string& path) {
  if (is_directory(path)) return true;
  size_t slash = path.find_last_of('/', path.size() > 1 ? path.size() - 2 : 0);
  if (slash != std::string::npos && slash > 0 && !create_dir_all(path.substr(0, slash))) return false;
  if (mkdir(path.c_str(), 0777) == 0) return true;
  return errno == EEXIST && is_directory(path);  // EEXIST: another process may have won the race
}

std::string describe(const std::optional<std::string>& value) { return value ? "\"" + *value + "\"" : "none"; }

Status probe_output_path(const std::string& path) {
  struct stat st;
  bool exists;
  if (stat(path.c_str(), &st) == 0) {
    exists = true;
  } else if (errno == ENOENT) {
    exists = false;
  } else {
    return Error("Couldn't check if output directory " + path + " exists");
  }
  if (exists) {
    std::string test_file = path + "/.test";
    int fd = open(test_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return Error("Output directory " + path + " is not writable");
    close(fd);
    if (unlink(test_file.c_str()) != 0) return Error("Couldn't delete test file in output directory?!");
    return ok_status();
  }
  if (!create_dir_all(path)) return Error("Could not create output directory " + path);
  if (rmdir(path.c_str()) != 0) return Error("Couldn't clean up output directory");
  return ok_status();
}

}  // namespace

bool owns_ipc_directory() { return OWNED_IPC_DIRECTORY != nullptr && getpid() == OWNED_IPC_DIRECTORY_PID; }

void remove_owned_ipc_directory() {
  if (!owns_ipc_directory()) return;
  NoTracking guard;
  std::error_code ignored;
  std::filesystem::remove_all(*OWNED_IPC_DIRECTORY, ignored);
  OWNED_IPC_DIRECTORY_PID = 0;  // removed once; the exit handler then finds nothing to do
}

Configuration* Configuration::for_forked_child() const {
  NoTracking guard;
  auto* config = new Configuration();
  config->frame_hook = frame_hook;
  config->mode.emplace<ChildProcess>().ipc_directory =
      std::visit([](const auto& role) { return role.ipc_directory; }, mode);
  return config;
}

Configuration* Configuration::load() {
  NoTracking guard;
  auto* config = new Configuration();

  std::string server = getenv_utf8("KELVORINE_SERVER").value_or(DEFAULT_REPORT_SERVER);
  bool no_report = getenv_utf8("KELVORINE_NO_REPORT") == std::optional<std::string>("1");
  std::optional<std::string> job_id = getenv_utf8("KELVORINE_JOB_ID");

  std::optional<std::string> frames = getenv_utf8("KELVORINE_FRAMES");
  if (frames && !frames->empty() && *frames != "chain" && *frames != "hook")
    exit_with_configuration_error(Error("KELVORINE_FRAMES must be \"chain\" or \"hook\", not \"" + *frames + "\""));
  config->frame_hook = frames == std::optional<std::string>("hook");

  setenv("KELVORINE_MODE", "process", 1);

  if (auto ipc = getenv_utf8("__KELVORINE_IPC_DIRECTORY")) {
    config->mode.emplace<ChildProcess>().ipc_directory = *ipc;
    config->open_browser = false;
    log_debug("kelvorine::configuration", "Loaded configuration: child process, IPC directory \"" + *ipc + "\"");
    return config;
  }

  auto directory = create_ipc_directory();
  if (!directory) exit_with_configuration_error(directory.error());
  setenv("__KELVORINE_IPC_DIRECTORY", directory.value().c_str(), 1);
  OWNED_IPC_DIRECTORY = new std::string(directory.value());
  OWNED_IPC_DIRECTORY_PID = getpid();
  atexit(remove_ipc_directory_at_exit);

  std::optional<std::string> output_path = getenv_utf8("KELVORINE_OUTPUT_PATH");
  config->open_browser = getenv_utf8("KELVORINE_OPEN_BROWSER") == std::optional<std::string>("yes");
  if (output_path) {
    if (Status probed = probe_output_path(*output_path); !probed) exit_with_configuration_error(probed.error());
  }

  auto& parent = config->mode.emplace<ParentProcess>();
  parent.output_path = std::move(output_path);
  parent.job_id = std::move(job_id);
  parent.server = std::move(server);
  parent.report = !no_report;
  parent.ipc_directory = std::move(directory).value();
  if (log_enabled(LogLevel::Debug, "kelvorine::configuration")) {
    log_debug("kelvorine::configuration",
              "Loaded configuration: parent process, IPC directory \"" + parent.ipc_directory + "\", output path " +
                  describe(parent.output_path) + ", job id " + describe(parent.job_id) + ", server \"" +
                  parent.server + "\", report " + (parent.report ? "true" : "false") + ", open browser " +
                  (config->open_browser ? "true" : "false"));
  }
  return config;
}

}  // namespace kelvorine
