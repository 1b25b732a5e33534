// Descriptors that the profiler keeps open in a program's process stay out of the program's way.
//
// Descriptor numbers are shared with the program, which may close 0, 1 or 2 and later give that
// number a meaning of its own (dup2 onto it, or open a file expecting the lowest free number), and
// may close a number twice (closing a stream after closing its descriptor, say). A descriptor the
// profiler was given at such a number would be replaced or closed under it, and closing it later
// would close the program's. The kernel hands out the lowest free number, so the descriptors the
// profiler keeps while the program runs (the connections between a run's processes) are moved far
// above the numbers a program normally uses, close-on-exec so that no program started with exec
// inherits them.
#pragma once

namespace kelvorine::ipc {

// A close-on-exec duplicate of `fd` numbered 512 or more (when the descriptor limit is too low
// for that, half the limit or more, and at least 3). -1 with errno set on failure.
int duplicate_private(int fd);

// Grows the process's descriptor table to hold the numbers that duplicate_private hands out, so
// that doing so later costs nothing. Call it before the process starts a thread: the kernel grows
// the table of a process with several threads only after waiting for every CPU to pass a
// quiescent state (RCU), which takes milliseconds; with one thread it grows it at once. The table
// never shrinks, so this is done once per process (a forked child inherits the grown table).
void reserve_private_descriptors();

// Moves `fd` where duplicate_private puts descriptors, closing it. Returns the descriptor to use
// from now on, or -1 with errno set (`fd` is closed then too). A negative `fd` is returned as it is.
int keep_private(int fd);

}  // namespace kelvorine::ipc
