#include "ipc/descriptor.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/timerfd.h>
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

// Asio's reactor (under every io_context) opens an epoll instance, an eventfd that wakes it and a
// timerfd for its timers, keeps them for its whole life and gives no way to renumber them. Every
// library that links ipc/ is linked with these calls redirected here (--wrap, see CMakeLists.txt),
// which affects only the calls made by that library's own code, never the program's: each new
// descriptor is moved where duplicate_private puts descriptors before the reactor stores its
// number. The copy shares the original's open file (its flags and state), and stays close-on-exec.
extern "C" {
int __real_epoll_create(int size);
int __real_epoll_create1(int flags);
int __real_eventfd(unsigned int count, int flags);
int __real_timerfd_create(int clock, int flags);

int __wrap_epoll_create(int size) { return kelvorine::ipc::keep_private(__real_epoll_create(size)); }
int __wrap_epoll_create1(int flags) { return kelvorine::ipc::keep_private(__real_epoll_create1(flags)); }
int __wrap_eventfd(unsigned int count, int flags) { return kelvorine::ipc::keep_private(__real_eventfd(count, flags)); }
int __wrap_timerfd_create(int clock, int flags) {
  return kelvorine::ipc::keep_private(__real_timerfd_create(clock, flags));
}
}
