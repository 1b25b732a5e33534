// File descriptors and the byte writers that the archive code writes through.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace kelvorine {

// Owns one file descriptor; closes it on destruction. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

// "what: strerror(errno)" for the errno of the failed call just made.
Error os_error(const std::string& what);

// A sink of bytes: the destination of the encrypted chunks.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `bytes` or fails.
  virtual Status write_all(std::span<const uint8_t> bytes) = 0;
};

// Writes to a file descriptor that it does not own, retrying short writes and interruptions.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Status write_all(std::span<const uint8_t> bytes) override;

 private:
  int fd_;
};

// Appends to a vector in memory.
class VectorWriter final : public Writer {
 public:
  Status write_all(std::span<const uint8_t> bytes) override {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return ok_status();
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::vector<uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
};

// Reads from the descriptor's current position to its end.
Result<std::vector<uint8_t>> read_to_end(int fd);

// Reads exactly `out.size()` bytes; fewer before the end of the file fail with "unexpected end of
// file".
Status read_exact(int fd, std::span<uint8_t> out);

}  // namespace kelvorine
