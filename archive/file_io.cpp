/*
 * Implements the descriptor helpers: UniqueFd's move assignment and close, os_error's message
 * built from errno, and loops that write or read until done while retrying calls interrupted by a
 * signal.
 */
#include "archive/file_io.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelvorine {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    // Closes the descriptor held so far before taking over the other one, so neither leaks.
    reset();
    fd_ = other.release();
  }
  return *this;
}

void UniqueFd::reset() {
  // close() is not retried on EINTR: on Linux the descriptor is released either way.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Error os_error(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

Status FdWriter::write_all(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("write failed");
    }
    // A short write leaves the rest of the span for the next round.
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return ok_status();
}

Result<std::vector<uint8_t>> read_to_end(int fd) {
  std::vector<uint8_t> out;
  // Size the buffer from what remains of a regular file; pipes grow as they go.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    off_t position = ::lseek(fd, 0, SEEK_CUR);
    if (position >= 0 && st.st_size > position) out.reserve(static_cast<size_t>(st.st_size - position));
  }
  constexpr size_t kStep = 64 * 1024;
  for (;;) {
    size_t used = out.size();
    // The vector grows by 64 KiB before each read and shrinks back to the bytes actually read, so
    // a 10-byte pipe ends as a 10-byte vector.
    out.resize(used + kStep);
    ssize_t n = ::read(fd, out.data() + used, kStep);
    if (n < 0) {
      out.resize(used);
      if (errno == EINTR) continue;
      return os_error("read failed");
    }
    out.resize(used + static_cast<size_t>(n));
    if (n == 0) return out;
  }
}

Status read_exact(int fd, std::span<uint8_t> out) {
  while (!out.empty()) {
    ssize_t n = ::read(fd, out.data(), out.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("read failed");
    }
    // Unlike read_to_end, reaching the end of the file before out is full is an error.
    if (n == 0) return Error("unexpected end of file");
    out = out.subspan(static_cast<size_t>(n));
  }
  return ok_status();
}

}  // namespace kelvorine
