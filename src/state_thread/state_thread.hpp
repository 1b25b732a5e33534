#pragma once

#include "base/channel.hpp"
#include "core/tracking_command.hpp"

namespace kelvorine {

// The body of the memory state thread: applies every command, in arrival order, to its
// TrackerState; returns when the channel disconnects.
void run_parent_state_thread(ChannelReceiver<TrackingCommandEnum>& receiver);

}  // namespace kelvorine
