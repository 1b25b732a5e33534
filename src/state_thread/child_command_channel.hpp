// A child process's tracking commands on their way to the parent: the state-thread sender slot of
// a child takes the sending end; the child IPC thread takes the receiving end and forwards what
// arrives. Created on first use in a child; forgotten (not cleaned up) in a forked child.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/channel.hpp"
#include "core/tracking_command.hpp"
#include "core/process_lazy.hpp"

namespace kelvorine {

// Steady-clock time in nanoseconds, the unit of ChildCommandChannel::forwarded_at.
int64_t steady_now_ns();

class ChildCommandChannel {
 public:
  ChildCommandChannel();

  // The sending end, handed out once (to the state-thread sender slot); nullopt afterwards.
  std::optional<ChannelSender<TrackingCommandEnum>> take_sender();

  // Shared by the forwarding side.
  const std::shared_ptr<ChannelReceiver<TrackingCommandEnum>> receiver;
  // Set once the child IPC thread has ended its forwarding work (connected or not).
  const std::shared_ptr<std::atomic<bool>> ipc_flag;
  // When frames last went out to the parent (steady clock, nanoseconds; the channel's creation
  // until then): written by the child IPC thread after each write, read by the sender slot to
  // tell a parent that takes commands slowly from one that does not take them at all.
  const std::shared_ptr<std::atomic<int64_t>> forwarded_at;

 private:
  using Ends = std::pair<ChannelSender<TrackingCommandEnum>, ChannelReceiver<TrackingCommandEnum>>;
  explicit ChildCommandChannel(Ends ends);

  std::mutex sender_mutex_;
  std::optional<ChannelSender<TrackingCommandEnum>> sender_;  // guarded by sender_mutex_
};

extern constinit ProcessLazy<ChildCommandChannel> CHILD_COMMAND_CHANNEL;

}  // namespace kelvorine
