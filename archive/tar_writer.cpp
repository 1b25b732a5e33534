/*
 * Writes regular files into a tar stream: tar_entry_name normalizes the path, tar_header builds
 * the 512-byte block with the checksum filled in last, and add_file writes header, contents and
 * zero padding; once finish succeeds, add_file is refused.
 */
#include "archive/tar_writer.hpp"

#include <algorithm>
#include <cstring>

#include "archive/entry_path.hpp"

namespace kelvorine {

namespace {

// The largest value eleven octal digits hold; larger sizes and times are refused before put_octal,
// which would drop their high digits.
constexpr uint64_t kMaxOctal11 = 077777777777ULL;

// `digits` octal digits (zero-filled) followed by a zero byte.
void put_octal(uint8_t* field, size_t digits, uint64_t value) {
  // Digits are written right to left from the low three bits, so 1000 with eleven digits becomes
  // 00000001750; the field needs digits plus one bytes.
  for (size_t i = digits; i-- > 0;) {
    field[i] = static_cast<uint8_t>('0' + (value & 7));
    value >>= 3;
  }
  field[digits] = 0;
}

std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

Result<std::string> tar_entry_name(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return Error("paths in archives must not contain a zero byte");
  if (path.starts_with('/')) return Error("paths in archives must be relative");
  auto components = entry_path_components(path);
  if (!components) return components.error();
  std::string name;
  for (const std::string& component : components.value()) {
    if (!name.empty()) name += '/';
    name += component;
  }
  // The limit applies to the normalized name, so ./a//b counts as a/b; a name of exactly 100 bytes
  // fills the field with no zero byte after it.
  if (name.size() > kTarNameBytes)
    return Error("path is too long for a tar header (" + std::to_string(name.size()) + " bytes, at most 100): " +
                 name);
  return name;
}

Result<TarHeader> tar_header(std::string_view path, uint64_t size, uint64_t mtime) {
  auto name = tar_entry_name(path);
  if (!name) return name.error();
  if (size > kMaxOctal11) return Error("file is too large for a tar header: " + name.value());
  if (mtime > kMaxOctal11) return Error("modification time does not fit a tar header");
  TarHeader h{};
  std::memcpy(h.data(), name.value().data(), name.value().size());
  put_octal(h.data() + 124, 11, size);
  put_octal(h.data() + 136, 11, mtime);
  h[156] = 0;  // regular file
  std::memcpy(h.data() + 257, "ustar ", 6);
  std::memcpy(h.data() + 263, " ", 2);  // a space and the terminating zero byte
  // The checksum field must read as eight spaces while summing; the sum of 512 bytes is at most
  // 130560, well within seven octal digits.
  std::memset(h.data() + 148, ' ', 8);
  uint64_t sum = 0;
  for (uint8_t b : h) sum += b;
  put_octal(h.data() + 148, 7, sum);
  return h;
}

Status TarWriter::add_file(std::string_view path, std::string_view contents, uint64_t mtime) {
  if (finished_) return Error("the tar archive is already finished");
  auto header = tar_header(path, contents.size(), mtime);
  if (!header) return header.error();
  if (Status s = out_.write_all(header.value()); !s) return s;
  if (Status s = out_.write_all(as_bytes(contents)); !s) return s;
  static constexpr std::array<uint8_t, kTarBlockBytes> kZeros{};
  // Pads to the next block boundary: 1000 bytes get 24 zeros, while 1024 bytes and empty contents
  // get none.
  const size_t padding = (kTarBlockBytes - contents.size() % kTarBlockBytes) % kTarBlockBytes;
  return out_.write_all(std::span(kZeros.data(), padding));
}

Status TarWriter::finish() {
  if (finished_) return ok_status();
  static constexpr std::array<uint8_t, 2 * kTarBlockBytes> kEnd{};
  if (Status s = out_.write_all(kEnd); !s) return s;
  // Set only after a successful write, so a failed finish may be called again.
  finished_ = true;
  return ok_status();
}

}  // namespace kelvorine
