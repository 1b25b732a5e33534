#include "ipc/descriptor.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kelvorine::ipc {

namespace {

constexpr rlim_t PRIVATE_FLOOR = 512;

int private_floor() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return PRIVATE_FLOOR;
  return static_cast<int>(std::max<rlim_t>(3, std::min(PRIVATE_FLOOR, limit.rlim_cur / 2)));
}

}  // namespace

int duplicate_private(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, private_floor());
  // No free number that high (EMFILE), or the limit changed under us (EINVAL): any number above
  // the standard descriptors still keeps clear of those.
  if (copy < 0 && (errno == EMFILE || errno == EINVAL)) copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  return copy;
}

void reserve_private_descriptors() {
  // Any open descriptor serves to take a number that high for a moment.
  const int any = ::open("/", O_PATH | O_CLOEXEC);
  if (any < 0) return;
  const int high = duplicate_private(any);
  if (high >= 0) ::close(high);
  ::close(any);
}

int keep_private(int fd) {
  if (fd < 0) return fd;
  const int moved = duplicate_private(fd);
  const int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

}  // namespace kelvorine::ipc
