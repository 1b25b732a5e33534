/*
 * Builds the channel in two steps: the default constructor makes a fresh channel pair and
 * delegates to the private one, which shares the receiving end, starts the flag false and keeps
 * the sending end until take_sender.
 */
#include "ipc/child_command_channel.hpp"

#include <utility>

namespace kelvorine {

constinit ProcessLazy<ChildCommandChannel> CHILD_COMMAND_CHANNEL;

ChildCommandChannel::ChildCommandChannel() : ChildCommandChannel(make_channel<TrackingCommandEnum>()) {}

ChildCommandChannel::ChildCommandChannel(Ends ends)
    : receiver(std::make_shared<ChannelReceiver<TrackingCommandEnum>>(std::move(ends.second))),
      ipc_flag(std::make_shared<std::atomic<bool>>(false)),
      sender_(std::move(ends.first)) {}

std::optional<ChannelSender<TrackingCommandEnum>> ChildCommandChannel::take_sender() {
  std::lock_guard<std::mutex> lock(sender_mutex_);
  // Leaving nullopt in the slot under the lock means exactly one caller, even among concurrent
  // ones, gets the sender.
  return std::exchange(sender_, std::nullopt);
}

}  // namespace kelvorine
