// The process-wide sender of tracking commands (UPDATE_STATE): a mutex-protected slot that is
// not started, running (holding the channel's sending end) or stopped (after an abort).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include <boost/unordered/unordered_flat_set.hpp>

#include "base/channel.hpp"
#include "core/tracking_command.hpp"
#include "core/thread_state.hpp"
#include "core/process_lazy.hpp"

namespace kelvorine {

// The memory tracker's process id (getpid), computed on first use; reset in a forked child.
uint32_t current_pid();
void reset_pid_after_fork();

class SendToStateThread {
 public:
  struct NotStarted {};
  struct Stopped {};
  using StateThread = std::variant<NotStarted, ChannelSender<TrackingCommandEnum>, Stopped>;

  // Connects the slot to a consumer once: a child takes the sender its configuration prepared; a
  // parent starts the memory state thread. A slot that is running or stopped is left alone.
  void start_thread();

  // Sends `command` when the slot is running (dropped silently otherwise, and also when the calling
  // thread is already inside the sender, see SendingSection). A failed send stops profiling for
  // good and returns false.
  bool try_send(TrackingCommandEnum command);

  // The release of the heap block at `address`, about to be freed: sends its removal when the
  // block is a reported one (an AddAllocationCommand went out for it and no removal since). The
  // tracker holds records of reported blocks only, so the release of any other block needs no
  // message.
  void remove_reported_block(uint64_t address);

  // Runs `release`, which may give the heap block at `address` back to the allocator and returns
  // {its result, whether it did}. For a reported block it runs with the sender locked, and when
  // the block is gone its removal is sent before the lock is released: another thread that gets
  // the same address from the allocator next reports it through this lock, so after the removal.
  // Returns release's result. For releases whose outcome is known only afterwards (a realloc).
  template <typename Release>
  auto release_reported_block(uint64_t address, Release&& release) -> decltype(release().first);

  // Build and send the command with the calling thread's call-stack fingerprint.
  void add_allocation(uint64_t address, uint64_t size);
  void add_mmap(uint64_t address, uint64_t size);
  // A mapping that only reserves address space; it counts by its measured resident bytes.
  void add_reservation(uint64_t address, uint64_t size);

  // Stops all tracking for good: this thread never tracks again, PROFILING_BROKEN is set, the
  // frame hook is removed and the sender is released.
  void abort_profiling();

  bool is_running() const { return running_.load(std::memory_order_acquire); }

  // Running, but the memory state thread's end of the channel is gone.
  bool is_disconnected();

  // A second handle on the running slot's sender (an empty handle when the slot is not running):
  // the parent IPC thread forwards its children's commands through it.
  ChannelSender<TrackingCommandEnum> clone_sender();

  // Releases the sender (if running) and leaves the slot stopped: every later command is dropped.
  // A child's exit uses it so that its channel disconnects once the queue has been sent on.
  void stop_sending();

  // How many commands a child dropped because its queue to the parent was full.
  uint64_t dropped_commands() const { return dropped_.load(std::memory_order_relaxed); }

  // A child's queue to its parent is bounded: its parent may stop reading (stopped, or stuck) or
  // never accept the connection, and the child must not grow without bound meanwhile. Up to
  // CHILD_QUEUE_LIMIT commands may wait unsent; up to CHILD_QUEUE_HARD_LIMIT while frames keep
  // going out (the parent takes them, only more slowly than a burst comes), that is, while the
  // last write that got frames out is at most CHILD_FORWARDING_STALL old. Commands past the limit
  // are dropped. The child IPC thread holds up to as many again that it has taken from the queue.
  // About 150 bytes a command.
  static constexpr size_t CHILD_QUEUE_LIMIT = 65536;
  static constexpr size_t CHILD_QUEUE_HARD_LIMIT = 1 << 20;
  static constexpr int64_t CHILD_FORWARDING_STALL_NS = 500'000'000;

 private:
  template <typename Command>
  void send_with_fingerprint(uint64_t address, uint64_t size);
  // With mutex_ held: true when the send failed (the receiver is gone).
  bool send_locked(TrackingCommandEnum&& command);
  // After a failed send, with mutex_ released: one log line, then abort_profiling.
  void stop_after_failed_send();

  // Removes `address` from the reported blocks; true when it was there.
  bool forget_reported_block(uint64_t address);
  bool is_reported_block(uint64_t address);

  std::mutex mutex_;
  StateThread state_;  // guarded by mutex_
  // A child's clock of its last forwarding write (ChildCommandChannel::forwarded_at), set when
  // it starts; empty in a parent, whose queue has no limit. Guarded by mutex_.
  std::shared_ptr<std::atomic<int64_t>> forwarded_at_;
  // Commands refused for the limit; counted under mutex_, read without it.
  std::atomic<uint64_t> dropped_{0};
  // Addresses of the heap blocks reported and not removed since. Entries leave when their block is
  // released (a block released inside the sender would be missed and leave with the next release
  // of its address); a ResetCommand, which empties the tracker, empties it. Its own lock is a leaf,
  // taken under mutex_ or alone and never with anything else, so that a free made while holding
  // another lock (the channel's, in the parent IPC thread that forwards children's commands on a
  // clone of the sender) can look an address up without waiting for mutex_.
  std::mutex reported_mutex_;
  boost::unordered_flat_set<uint64_t> reported_blocks_;  // guarded by reported_mutex_
  // Whether state_ holds a sender: written under mutex_, read without it by the cheap checks
  // before the lock (a command racing with start or stop may be dropped either way).
  std::atomic<bool> running_{false};
};

template <typename Release>
auto SendToStateThread::release_reported_block(uint64_t address, Release&& release) -> decltype(release().first) {
  // Only the caller can release this block, so its membership cannot change before the call.
  if (!is_running() || is_sending() || !is_reported_block(address)) return release().first;
  bool failed = false;
  std::optional<decltype(release().first)> result;
  {
    SendingSection sending;  // frees inside `release` must not wait for this lock
    std::lock_guard<std::mutex> lock(mutex_);
    auto outcome = release();
    result = outcome.first;
    if (outcome.second && forget_reported_block(address))
      failed = send_locked(RemoveAllocationCommand{current_pid(), address});
  }
  if (failed) stop_after_failed_send();
  return *result;
}

// Makes frame tracking's registrations of new functions and call stacks travel to the state
// thread (through UPDATE_STATE). Called once, before the frame hook is installed.
void install_state_thread_registrations();

// Created lazily; forgotten in a forked child.
extern constinit ProcessLazy<SendToStateThread> UPDATE_STATE;

}  // namespace kelvorine
