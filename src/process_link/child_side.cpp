#include "process_link/child_side.hpp"

#include <Python.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "core/configuration.hpp"
#include "core/fatal.hpp"
#include "state_thread/child_command_channel.hpp"
#include "ipc/descriptor.hpp"
#include "ipc/diagnostic.hpp"
#include "ipc/frame.hpp"
#include "process_link/get_current_process_callstacks.hpp"
#include "ipc/messages.hpp"
#include "ipc/socket_path.hpp"
#include "process_link/tracking_command_codec.hpp"
#include "core/logging.hpp"
#include "state_thread/resident_measurer.hpp"
#include "python/gil.hpp"
#include "state_thread/send_to_state_thread.hpp"
#include "core/thread_state.hpp"
#include "core/detached_thread.hpp"

namespace kelvorine {

namespace {

using ChildMessage = ipc::MessageFromChild<TrackingCommandEnum, GetCurrentProcessCallstacks::Response>;

// This process's two descriptors of its connection to the parent, while they are open (-1 when
// not), so that a process forked from this one can close its copies: the parent takes the end of
// a connection as the end of the process on it, and a forked child that kept our connection open
// would keep us alive in the parent's eyes for as long as it runs. Cleared before the descriptor
// is closed, so a fork never sees a number that may already name something else. Atomic: set and
// cleared by the child IPC threads, taken by the fork handler in a new child.
std::atomic<int> CONNECTION_SEND_FD{-1};
std::atomic<int> CONNECTION_RECEIVE_FD{-1};

void close_connection_descriptor(std::atomic<int>& slot, int fd) {
  int expected = fd;
  slot.compare_exchange_strong(expected, -1);
  ::close(fd);
}

// The connection's sending handle, shared by the forwarding loop and the command reader. Whoever
// holds the mutex sends exactly one whole frame, so frames never interleave.
//
// The child runs each direction on its own thread with blocking calls instead of an asynchronous
// runtime: the forwarding loop already blocks on the command channel, and a second thread for the
// parent's commands keeps both independent, with a plain mutex in place of an asynchronous one.
class SharedSender {
 public:
  explicit SharedSender(int fd) : fd_(fd) {}
  ~SharedSender() { close_connection_descriptor(CONNECTION_SEND_FD, fd_); }
  SharedSender(const SharedSender&) = delete;
  SharedSender& operator=(const SharedSender&) = delete;

  ipc::IoStatus send(const ChildMessage& message) {
    ipc::IoResult<std::vector<uint8_t>> payload = ipc::encode_payload(message);
    if (!payload) return payload.error();
    std::lock_guard<std::mutex> lock(mutex_);
    return ipc::send_frame_blocking(fd_, payload.value());
  }

  // Sends `frames`, whole frames gathered by ipc::append_frame, with as few writes as it takes.
  ipc::IoStatus send_frames(std::span<const uint8_t> frames) {
    std::lock_guard<std::mutex> lock(mutex_);
    return ipc::send_frames_blocking(fd_, frames);
  }

 private:
  std::mutex mutex_;
  int fd_;  // guarded by mutex_ for writes
};

// The socket of the connection to the parent, out of the program's way (it is held while the
// connection waits, which may be long). Made while the process initialises, before the program
// goes on: made on the IPC thread, it would hold a low number for a moment, until moved, while the
// program may be opening files alongside.
ipc::IoResult<int> new_connection_socket() {
  int fd = ipc::keep_private(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd < 0) return ipc::IoError::from_errno(errno);
  return fd;
}

// Connects `fd` (from new_connection_socket) to the parent; closes it on failure, unless the
// program closed it first (EBADF).
ipc::IoResult<int> connect_to_parent(const std::string& ipc_directory, int fd) {
  const std::string path = ipc::ipc_socket_path(ipc_directory);
  sockaddr_un address{};
  if (path.size() >= sizeof(address.sun_path)) {
    ::close(fd);
    return ipc::IoError::other("IPC socket path is too long: " + path);
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    if (err != EBADF) ::close(fd);
    return ipc::IoError::from_errno(err);
  }
  return fd;
}

// Whether a failed connect means that the root of the run has gone: nobody listens on its socket,
// or its whole directory is gone. A socket missing from a directory that is still there is a
// fault, and is reported.
bool parent_has_gone(const std::string& ipc_directory, const ipc::IoError& error) {
  if (error.os_error() == ECONNREFUSED) return true;
  struct stat st;
  return error.os_error() == ENOENT && ::stat(ipc_directory.c_str(), &st) != 0 && errno == ENOENT;
}

// The most bytes of frames gathered for one write (a command that starts below it is added whole).
constexpr size_t WRITE_BATCH_BYTES = 64 * 1024;

ipc::IoStatus append_command_frame(std::vector<uint8_t>& frames, TrackingCommandEnum&& command) {
  ipc::IoResult<std::vector<uint8_t>> payload =
      ipc::encode_payload(ChildMessage{ChildMessage::TrackingCommand{std::move(command)}});
  if (!payload) return payload.error();
  return ipc::append_frame(frames, payload.value());
}

// Reads the parent's commands and answers each one; ends at the first failure (silently when the
// parent has gone). Tracking commands keep flowing without it.
void handle_incoming_commands(int receive_fd, std::shared_ptr<SharedSender> sender) {
  for (;;) {
    ipc::IoResult<std::vector<uint8_t>> payload = ipc::receive_frame_blocking(receive_fd);
    ipc::IoResult<ipc::RunCommandInChild<GetCurrentProcessCallstacks>> command =
        payload ? ipc::decode_run_command<GetCurrentProcessCallstacks>(payload.value())
                : ipc::IoResult<ipc::RunCommandInChild<GetCurrentProcessCallstacks>>(payload.error());
    if (!command) {
      if (!command.error().is_disconnection() && command.error().os_error() != EBADF) {
        ipc::write_diagnostic_line("=Kelvorine= Error reading IPC command from parent: " + command.error().text());
      }
      break;
    }
    try {
      auto response = command.value().command.call();
      // A failure to send the answer is dropped: the parent gives up on it after its limit.
      (void)sender->send(ChildMessage{ChildMessage::Response{command.value().id, std::move(response)}});
      // After the answer, which the parent waits for: this process's reservations, measured at
      // the parent's sampling pace (resident_measurer.hpp).
      measure_reservations();
    } catch (const InternalError&) {
      // The command failed inside: nothing is sent.
    }
  }
  close_connection_descriptor(CONNECTION_RECEIVE_FD, receive_fd);
}

// Connects and forwards until every sender of the channel is gone (success), the parent has gone
// (success, silently) or anything else fails (the error).
Status connect_and_forward(const std::string& ipc_directory, ipc::IoResult<int> socket,
                           ChannelReceiver<TrackingCommandEnum>& receiver, std::atomic<int64_t>& forwarded_at) {
  ipc::IoResult<int> fd = socket ? connect_to_parent(ipc_directory, socket.value()) : std::move(socket);
  // The program closed our socket before it connected, as a child may that closes every
  // descriptor at its start: the connection is gone for us, as when it closes it later (below).
  if (!fd && fd.error().os_error() == EBADF) return ok_status();
  if (!fd && parent_has_gone(ipc_directory, fd.error())) {
    // A process may outlive the run's root by design (a daemon, a pool worker left behind): the
    // root removed its directory at exit, or ended without removing it and nobody listens.
    log_debug("kelvorine::ipc", "The run's root process has gone; this process is not reported: " + fd.error().text());
    return ok_status();
  }
  if (!fd) return Error(fd.error().text());
  int send_fd = ipc::duplicate_private(fd.value());
  int receive_fd = send_fd < 0 ? -1 : ipc::duplicate_private(fd.value());
  int err = errno;
  ::close(fd.value());
  if (receive_fd < 0) {
    if (send_fd >= 0) ::close(send_fd);
    return Error(std::strerror(err));
  }
  CONNECTION_SEND_FD.store(send_fd);
  CONNECTION_RECEIVE_FD.store(receive_fd);
  auto sender = std::make_shared<SharedSender>(send_fd);
  if (!start_detached_thread([receive_fd, sender] { handle_incoming_commands(receive_fd, sender); })) {
    close_connection_descriptor(CONNECTION_RECEIVE_FD, receive_fd);
  }
  std::vector<uint8_t> frames;
  while (std::optional<TrackingCommandEnum> command = receiver.recv()) {
    // Each command is a frame of its own; what is queued already goes out with it in one write,
    // which lets the forwarding keep pace with a process that allocates in a tight loop.
    frames.clear();
    ipc::IoStatus sent = append_command_frame(frames, std::move(*command));
    while (sent && frames.size() < WRITE_BATCH_BYTES) {
      std::optional<TrackingCommandEnum> next = receiver.recv_for(std::chrono::nanoseconds(0));
      if (!next) break;
      sent = append_command_frame(frames, std::move(*next));
    }
    if (sent) sent = sender->send_frames(frames);
    if (sent) forwarded_at.store(steady_now_ns(), std::memory_order_relaxed);
    if (frames.capacity() > 4 * WRITE_BATCH_BYTES) std::vector<uint8_t>().swap(frames);
    if (!sent) {
      // EBADF: the program closed our descriptor, as a child does when it closes every descriptor
      // before exec (subprocess with a preexec_fn forks through the interpreter's hooks). The
      // connection is gone for us just as if the parent had gone.
      if (sent.error().is_disconnection() || sent.error().os_error() == EBADF) return ok_status();
      return Error("Error sending from IPC child to parent", Error(sent.error().text()));
    }
  }
  return ok_status();
}

void child_ipc_thread(const std::string& ipc_directory, ipc::IoResult<int> socket,
                      ChannelReceiver<TrackingCommandEnum>& receiver, std::atomic<bool>& ipc_flag,
                      std::atomic<int64_t>& forwarded_at) {
  NoTracking guard;
  Status forwarded = connect_and_forward(ipc_directory, std::move(socket), receiver, forwarded_at);
  ipc_flag.store(true, std::memory_order_release);
  if (!forwarded) ipc::write_diagnostic_line("=Kelvorine= Error in subprocess IPC: " + forwarded.error().chain());
  // Nothing will carry this process's commands any more. Keep taking them off the channel so that
  // the queue cannot grow without bound while the program goes on; they are dropped.
  while (receiver.recv()) {
  }
}

const char* const SHUTDOWN_SNIPPET =
    "\nimport atexit\nfrom kelvorine.api import _load_module\nchild_ipc = "
    "_load_module(\"_kelvorine_child_ipc\")\natexit.register(child_ipc.clear_child_ipc_queue)\n";

int shutdown_hook(void*) {
  GilGuard gil;
  // A namespace of its own rather than __main__'s: the program is running by now, and its
  // globals must not gain the snippet's names.
  PyObject* globals = PyDict_New();
  if (globals != nullptr && PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) != 0) {
    Py_CLEAR(globals);
  }
  PyObject* result = globals != nullptr ? PyRun_String(SHUTDOWN_SNIPPET, Py_file_input, globals, globals) : nullptr;
  Py_XDECREF(globals);
  if (result == nullptr) {
    PyErr_Print();
    try {
      fatal_error("Failed to register the child's exit hook");
    } catch (const InternalError&) {
      // A pending call has nobody to report to; the hook above already took effect.
    }
    return 0;
  }
  Py_DECREF(result);
  return 0;
}

}  // namespace

bool start_child_ipc_thread(std::string ipc_directory, std::shared_ptr<ChannelReceiver<TrackingCommandEnum>> receiver,
                            std::shared_ptr<std::atomic<bool>> ipc_flag,
                            std::shared_ptr<std::atomic<int64_t>> forwarded_at) {
  ipc::IoResult<int> socket = new_connection_socket();
  const int fd = socket ? socket.value() : -1;
  bool started = start_detached_thread([ipc_directory = std::move(ipc_directory), socket, receiver, ipc_flag,
                                        forwarded_at] {
    child_ipc_thread(ipc_directory, socket, *receiver, *ipc_flag, *forwarded_at);
  });
  if (!started && fd >= 0) ::close(fd);
  return started;
}

void close_inherited_parent_connection() {
  for (std::atomic<int>* slot : {&CONNECTION_SEND_FD, &CONNECTION_RECEIVE_FD}) {
    const int fd = slot->exchange(-1);
    if (fd >= 0) ::close(fd);
  }
}

void register_shutdown_hook() { (void)Py_AddPendingCall(shutdown_hook, nullptr); }

void clear_child_ipc_queue() {
  if (PROFILING_BROKEN) return;
  Py_BEGIN_ALLOW_THREADS;
  drain_child_ipc_queue();
  Py_END_ALLOW_THREADS;
}

void drain_child_ipc_queue() {
  if (PROFILING_BROKEN) return;
  {
    NoTracking guard;
    UPDATE_STATE->stop_sending();
    if (CONFIGURATION->is_child()) {
      std::atomic<bool>& ipc_flag = *CHILD_COMMAND_CHANNEL->ipc_flag;
      // The IPC thread sends what is queued, then finds the channel disconnected and sets the
      // flag. The exit is delayed by at most about one second for it.
      for (int i = 0; i < 1000 && !ipc_flag.load(std::memory_order_acquire); ++i) {
        timespec left{0, 1'000'000};
        while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
        if (ipc_flag.load(std::memory_order_acquire)) break;
      }
      if (uint64_t dropped = UPDATE_STATE->dropped_commands()) {
        char line[160];
        int length = std::snprintf(line, sizeof line,
                                   "=Kelvorine= %llu tracking commands of this process were dropped: the queue to "
                                   "the parent process was full\n",
                                   static_cast<unsigned long long>(dropped));
        if (length > 0) {
          ssize_t ignored = ::write(STDERR_FILENO, line, std::min<size_t>(static_cast<size_t>(length), sizeof line - 1));
          (void)ignored;
        }
      }
    }
  }
}

}  // namespace kelvorine
