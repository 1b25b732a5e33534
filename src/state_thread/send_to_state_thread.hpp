// The process-wide sender of tracking commands (UPDATE_STATE): a mutex-protected slot that is
// not started, running (holding the channel's sending end) or stopped (after an abort).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <variant>

#include "base/channel.hpp"
#include "state_thread/tracking_command.hpp"
#include "util/process_lazy.hpp"

namespace kelvorine {

class SendToStateThread {
 public:
  struct NotStarted {};
  struct Stopped {};
  using StateThread = std::variant<NotStarted, ChannelSender<TrackingCommandEnum>, Stopped>;

  // Connects the slot to a consumer once: a child takes the sender its configuration prepared; a
  // parent starts the memory state thread. A slot that is running or stopped is left alone.
  void start_thread();

  // Sends `command` when the slot is running (dropped silently otherwise). A failed send stops
  // profiling for good and returns false.
  bool try_send(TrackingCommandEnum command);

  // Build and send the command with the calling thread's call-stack fingerprint.
  void add_allocation(uint64_t address, uint64_t size);
  void add_mmap(uint64_t address, uint64_t size);

  // Stops all tracking for good: this thread never tracks again, PROFILING_BROKEN is set, the
  // frame hook is removed and the sender is released.
  void abort_profiling();

  bool is_running();

  // Running, but the memory state thread's end of the channel is gone.
  bool is_disconnected();

  // A second handle on the running slot's sender (an empty handle when the slot is not running):
  // the parent IPC thread forwards its children's commands through it.
  ChannelSender<TrackingCommandEnum> clone_sender();

  // Releases the sender (if running) and leaves the slot stopped: every later command is dropped.
  // A child's exit uses it so that its channel disconnects once the queue has been sent on.
  void stop_sending();

 private:
  template <typename Command>
  void send_with_fingerprint(uint64_t address, uint64_t size);

  std::mutex mutex_;
  StateThread state_;  // guarded by mutex_
};

// Created lazily; forgotten in a forked child.
extern constinit ProcessLazy<SendToStateThread> UPDATE_STATE;

// Makes frame tracking's registrations of new functions and call stacks travel to the state
// thread (through UPDATE_STATE). Called once, before the frame hook is installed.
void install_state_thread_registrations();

// The memory tracker's process id (getpid), computed on first use; reset in a forked child.
uint32_t current_pid();
void reset_pid_after_fork();

}  // namespace kelvorine
