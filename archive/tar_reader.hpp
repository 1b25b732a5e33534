// Reading the tar stream of an archive being unpacked: entry by entry, from a source of bytes that
// is pulled as needed (the stream is never held whole in memory).
//
// Reads what standard tar writers produce: ustar and old GNU headers (with the ustar prefix field),
// GNU long names ('L'), and POSIX extended headers ('x': path, size and mtime; global ones are
// skipped). Every header's checksum is verified. Numbers are octal, or base-256 as GNU writes large
// ones. The entries are reported as they are named; what to do with each is the caller's business.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "archive/file_io.hpp"
#include "base/error.hpp"

namespace kelvorine {

struct TarEntry {
  std::string path;        // as recorded (after long-name and extended headers)
  char type = '0';         // the type flag; '\0' (old regular file) reads as '0'
  uint64_t size = 0;       // bytes of data that follow the header
  std::optional<int64_t> mtime;
  bool regular() const { return type == '0' || type == '7'; }
};

class TarReader {
 public:
  // `read` fills the front of its buffer and returns how many bytes it wrote, 0 at the end of
  // the stream, or an error.
  using Source = std::function<Result<size_t>(std::span<uint8_t>)>;
  explicit TarReader(Source read) : read_(std::move(read)) {}

  // The next entry; nothing at the end of the archive (two zero blocks, or the stream's end at a
  // header's place). The data of the entry before, if not read, is skipped first.
  Result<std::optional<TarEntry>> next();
  // Copies the current entry's data into `out`.
  Status copy_data(Writer& out);

 private:
  Status read_exact(std::span<uint8_t> out);
  Status skip(uint64_t bytes);
  Result<std::string> read_text(uint64_t size);

  Source read_;
  uint64_t remaining_ = 0;  // data bytes of the current entry not yet read
  uint64_t padding_ = 0;    // zero bytes after them, up to the next 512-byte block
};

}  // namespace kelvorine
