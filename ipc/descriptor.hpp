// Descriptors that the profiler keeps open in a program's process stay out of the program's way.
//
// A program may close descriptor 0, 1 or 2 and later give that number a meaning of its own (dup2
// onto it, or open a file expecting the lowest free number). A descriptor the profiler held at such
// a number would be replaced under it, and closing it later would close the program's. And a
// descriptor without close-on-exec would live on in every program started with exec.
#pragma once

namespace kelvorine::ipc {

// Makes `fd` close-on-exec and numbered 3 or more (moving it to a new number, and closing the old
// one, when it is below 3). Returns the descriptor to use from now on, or -1 with errno set (then
// `fd` is closed). A negative `fd` is returned as it is.
int keep_private(int fd);

}  // namespace kelvorine::ipc
