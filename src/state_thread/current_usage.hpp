#pragma once

#include "core/tracking_command.hpp"
#include "base/error.hpp"

namespace kelvorine {

// Asks the memory state thread for the current and peak tracked bytes and waits for the answer.
// Call without holding the interpreter lock.
Result<AllocatedMemory> query_allocated_memory();

}  // namespace kelvorine
