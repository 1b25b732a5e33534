// A child process's tracking commands on their way to the parent: the state-thread sender slot of
// a child takes the sending end; the child IPC thread takes the receiving end and forwards what
// arrives. Created on first use in a child; forgotten (not cleaned up) in a forked child.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/channel.hpp"
#include "state_thread/tracking_command.hpp"
#include "util/process_lazy.hpp"

namespace kelvorine {

class ChildCommandChannel {
 public:
  ChildCommandChannel();

  // The sending end, handed out once (to the state-thread sender slot); nullopt afterwards.
  std::optional<ChannelSender<TrackingCommandEnum>> take_sender();

  // Shared by the forwarding side.
  const std::shared_ptr<ChannelReceiver<TrackingCommandEnum>> receiver;
  // Set once the child IPC thread has ended its forwarding work (connected or not).
  const std::shared_ptr<std::atomic<bool>> ipc_flag;

 private:
  using Ends = std::pair<ChannelSender<TrackingCommandEnum>, ChannelReceiver<TrackingCommandEnum>>;
  explicit ChildCommandChannel(Ends ends);

  std::mutex sender_mutex_;
  std::optional<ChannelSender<TrackingCommandEnum>> sender_;  // guarded by sender_mutex_
};

extern constinit ProcessLazy<ChildCommandChannel> CHILD_COMMAND_CHANNEL;

}  // namespace kelvorine
