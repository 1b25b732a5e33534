#pragma once

#include "lib/initialization_mode.hpp"
#include "base/error.hpp"

namespace kelvorine {

// The start-up sequence. Called from Python through kelvorine_initialize, and by the fork handler
// in a forked child (with ChildProcessPostFork). Fatal internal errors throw InternalError.
Status initialize(InitializationMode mode);

}  // namespace kelvorine
