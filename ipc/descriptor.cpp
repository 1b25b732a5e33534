#include "ipc/descriptor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kelvorine::ipc {

int keep_private(int fd) {
  if (fd < 0) return fd;
  if (fd > 2) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0) return fd;
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

}  // namespace kelvorine::ipc
