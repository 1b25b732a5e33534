// The child side of the connection to the parent: the child IPC thread that forwards this
// process's tracking commands and answers the parent's commands, and the exit-time drain.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/channel.hpp"
#include "core/tracking_command.hpp"

namespace kelvorine {

// Starts the child IPC thread (detached): it connects to the parent's socket in `ipc_directory`,
// forwards every command taken from `receiver` as one frame, stores the time of each write that
// got frames out in `forwarded_at`, answers the parent's commands, and sets `ipc_flag` once its
// forwarding work has ended. Returns false when no thread could start. The connection's socket
// is made on the calling thread, at a high number, before the thread starts.
bool start_child_ipc_thread(std::string ipc_directory,
                            std::shared_ptr<ChannelReceiver<TrackingCommandEnum>> receiver,
                            std::shared_ptr<std::atomic<bool>> ipc_flag,
                            std::shared_ptr<std::atomic<int64_t>> forwarded_at);

// In a freshly forked child, before it connects on its own: closes the copies of the forking
// process's connection to the parent that the fork gave it (the forking process's threads, which
// used them, do not exist here). The parent then sees that connection end when the forking process
// ends, not only when its last forked descendant does.
void close_inherited_parent_connection();

// Schedules (as a pending call of the interpreter) the registration of clear_child_ipc_queue with
// `atexit`.
void register_shutdown_hook();

// The exit hook of a child: stops this process's sender slot and waits (at most 1,000 sleeps of
// 1 ms, with the interpreter lock released) for the IPC thread to pass on what is queued.
void clear_child_ipc_queue();

// The same wait, for a caller without the interpreter lock (the thread that ends a child on a
// terminating signal).
void drain_child_ipc_queue();

}  // namespace kelvorine
