#pragma once

namespace kelvorine {

// Registers the native fork handlers (once per profiled process; a forked child inherits them).
//
// Fork policy, in the child: the forking thread is the only thread; every lock held by another
// thread at fork time stays held forever. So the child never touches the inherited sender, frame
// registry or fingerprint registry: they are forgotten (leaked, never cleaned up) and the thread
// goes back to Untracked, and nothing the child allocates is sent anywhere. Following forked
// children (re-initialising them as children that report to this process) builds on this reset.
void register_fork_handlers();

}  // namespace kelvorine
