// Where one child connection's tracking commands go in the parent: to the memory state thread, in
// the order they arrived. The sink notes the processes the commands speak for (normally just the
// child itself); when the connection ends, after its last command, it tells the state thread that
// those processes have ended, so that what they still held leaves the totals. A child that ends in
// any way (exit, os._exit, a signal, a crash) closes its connection, and a child that exits
// normally sends what it still had queued before it closes.
#pragma once

#include <sys/types.h>

#include "base/channel.hpp"
#include "core/tracking_command.hpp"
#include "process_link/parent_side.hpp"

namespace kelvorine {

// A sink for one new connection. `parent` is the parent's own process id: commands that name it
// are forwarded, but the parent's memory is never released through a child's connection.
ChildProcessManager::ConnectionSink child_connection_sink(ChannelSender<TrackingCommandEnum> state_thread,
                                                          ProcessUid parent);

}  // namespace kelvorine
