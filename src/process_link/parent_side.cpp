/*
 * Sets up the parent end of the process link by binding a listening Unix socket, then serving
 * child connections on a detached thread whose sinks forward children's tracking commands to the
 * state thread. The manager and the child-sample entry point are published only after that thread
 * has started, and the entry point reads the manager through an acquire load.
 */
#include "process_link/parent_side.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/fatal.hpp"
#include "ipc/descriptor.hpp"
#include "process_link/child_connection_sink.hpp"
#include "ipc/socket_path.hpp"
#include "core/performance_tracker.hpp"
#include "state_thread/send_to_state_thread.hpp"
#include "core/thread_state.hpp"
#include "core/detached_thread.hpp"

namespace kelvorine {

std::atomic<ChildProcessManager*> CHILD_PROCESS_MANAGER{nullptr};

namespace {

Result<int> bind_listening_socket(const std::string& path) {
  sockaddr_un address{};
  // The path and its terminating null must both fit in sun_path, so a path of exactly
  // sizeof(sun_path) bytes is refused.
  if (path.size() >= sizeof(address.sun_path)) return Error("IPC socket path is too long: " + path);
  int fd = ipc::keep_private(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd < 0) return Error(std::strerror(errno));
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return Error(std::strerror(err));
  }
  return fd;
}

}  // namespace

Status start_parent_ipc(const std::string& ipc_directory) {
  NoTracking guard;
  const std::string path = ipc::ipc_socket_path(ipc_directory);
  Result<int> listening = bind_listening_socket(path);
  if (!listening) return listening.error().context("Failed to bind IPC socket " + path);
  auto* manager = new ChildProcessManager();  // lives as long as the process
  // A handle on the state thread's channel; an empty one (every send fails) when there is none.
  ChannelSender<TrackingCommandEnum> state_thread = UPDATE_STATE->clone_sender();
  const int fd = listening.value();
  bool started = start_detached_thread([manager, fd, state_thread]() mutable {
    const auto parent = static_cast<ProcessUid>(::getpid());
    // Each connection gets a sink built from the captured state-thread sender and this parent's
    // pid.
    Status served = manager->serve(fd, ChildProcessManager::ConnectionSinks([state_thread, parent] {
      return child_connection_sink(state_thread, parent);
    }));
    if (!served) fatal_error(served.error().message());
  });
  if (!started) {
    ::close(fd);
    return Error("Failed to start the parent IPC thread");
  }
  // The release store, paired with the acquire load below, lets a sample caller see a fully built
  // manager, and it comes before the hook that dereferences it.
  CHILD_PROCESS_MANAGER.store(manager, std::memory_order_release);
  CHILD_PROCESS_SAMPLES.store(+[] { return CHILD_PROCESS_MANAGER.load(std::memory_order_acquire)->run_command_in_children(); },
                              std::memory_order_release);
  return ok_status();
}

}  // namespace kelvorine
