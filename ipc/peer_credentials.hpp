#pragma once

#include <sys/types.h>

#include "ipc/io_error.hpp"

namespace kelvorine::ipc {

// The user id of the process at the other end of the connected Unix socket `fd`, as the kernel
// recorded it when the connection was made (SO_PEERCRED).
IoResult<uid_t> peer_user(int fd);

}  // namespace kelvorine::ipc
