/*
 * Holds the channel carrying a child's tracking commands. The receiver, the IPC flag and the
 * forwarding time are shared pointers made at construction, and the sending end is given out once
 * under a mutex.
 */
#include "state_thread/child_command_channel.hpp"

#include <chrono>
#include <utility>

namespace kelvorine {

constinit ProcessLazy<ChildCommandChannel> CHILD_COMMAND_CHANNEL;

int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

ChildCommandChannel::ChildCommandChannel() : ChildCommandChannel(make_channel<TrackingCommandEnum>()) {}

ChildCommandChannel::ChildCommandChannel(Ends ends)
    : receiver(std::make_shared<ChannelReceiver<TrackingCommandEnum>>(std::move(ends.second))),
      ipc_flag(std::make_shared<std::atomic<bool>>(false)),
      forwarded_at(std::make_shared<std::atomic<int64_t>>(steady_now_ns())),
      sender_(std::move(ends.first)) {}

std::optional<ChannelSender<TrackingCommandEnum>> ChildCommandChannel::take_sender() {
  std::lock_guard<std::mutex> lock(sender_mutex_);
  // Leaves nullopt behind, so concurrent or later callers get nothing.
  return std::exchange(sender_, std::nullopt);
}

}  // namespace kelvorine
