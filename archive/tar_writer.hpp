// The tar stream inside the archive: each file as a 512-byte header block and its bytes padded with
// zeros to a multiple of 512, then two zero blocks.
//
// Header block as written (every other byte zero):
//
//   offset  length  field     value
//        0     100  name      relative "/"-separated path, zero-padded
//      100      24  mode/uid/gid  zero bytes (no mode or owner is recorded)
//      124      12  size      11 octal digits, zero byte
//      136      12  mtime     11 octal digits (seconds since the epoch), zero byte
//      148       8  checksum  7 octal digits, zero byte: the sum of all 512 bytes with this
//                             field counted as eight spaces
//      156       1  typeflag  zero byte (regular file)
//      257       6  magic     "ustar "
//      263       2  version   " " and a zero byte
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "archive/file_io.hpp"
#include "base/error.hpp"

namespace kelvorine {

inline constexpr size_t kTarBlockBytes = 512;
inline constexpr size_t kTarNameBytes = 100;

using TarHeader = std::array<uint8_t, kTarBlockBytes>;

// The name written for `path`: its components joined by "/", with "." components and repeated or
// trailing separators dropped. Fails for an absolute path, a ".." component, no component at all,
// a zero byte, or more than 100 bytes.
Result<std::string> tar_entry_name(std::string_view path);

// The header block of a regular file; fails when `path` has no valid entry name or a number does
// not fit its 11 octal digits.
Result<TarHeader> tar_header(std::string_view path, uint64_t size, uint64_t mtime);

// Writes entries into `out`. `finish` writes the end-of-archive blocks once.
class TarWriter {
 public:
  explicit TarWriter(Writer& out) : out_(out) {}

  // Nothing is written when the header cannot be built.
  Status add_file(std::string_view path, std::string_view contents, uint64_t mtime);
  Status finish();

 private:
  Writer& out_;
  bool finished_ = false;
};

}  // namespace kelvorine
