// How the profiler names a thread: its pthread_self() value. Python threads register under it, and
// the kernel's thread list is mapped onto it, which is how a call stack meets its thread's status.
#pragma once

#include <cstdint>

namespace kelvorine {

using ThreadId = uint64_t;

}  // namespace kelvorine
