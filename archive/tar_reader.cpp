/*
 * Reads a tar stream one entry at a time through the read_ callback. next skips whatever is left
 * of the previous entry's data and padding, then reads headers. It folds GNU long-name and POSIX
 * extended headers into the entry that follows and skips long-link and global ones. copy_data
 * streams the current entry's data to a Writer. remaining_ and padding_ carry the stream position
 * between these calls, so copy_data belongs after the next that returned its entry.
 */
#include "archive/tar_reader.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "archive/tar_writer.hpp"

namespace kelvorine {

namespace {

constexpr size_t kBlock = kTarBlockBytes;
// A long name or an extended header larger than this is no honest one.
constexpr uint64_t kMaxMetadataBytes = 1 << 20;

Error truncated() { return Error("tar: the archive ends inside an entry"); }

// These are the zero bytes that fill out the last data block: size 1000 gives 24 (1024 - 1000),
// and size 1024 gives 0.
uint64_t padding_of(uint64_t size) { return (kBlock - size % kBlock) % kBlock; }

std::string field_text(const uint8_t* field, size_t length) {
  const auto* begin = reinterpret_cast<const char*>(field);
  // The text ends at the first zero byte or at the field's length, whichever comes first.
  return std::string(begin, strnlen(begin, length));
}

// An octal field (spaces and zero bytes around the digits), or a base-256 one (high bit set).
std::optional<uint64_t> field_number(const uint8_t* field, size_t length) {
  // In base-256, only a first byte of exactly 0x80 is accepted; the check before each shift
  // refuses a value over 64 bits.
  if (field[0] & 0x80) {
    if (field[0] != 0x80) return std::nullopt;  // negative or too large
    uint64_t value = 0;
    for (size_t i = 1; i < length; ++i) {
      if (value >> 56) return std::nullopt;
      value = (value << 8) | field[i];
    }
    return value;
  }
  size_t i = 0;
  while (i < length && field[i] == ' ') ++i;
  uint64_t value = 0;
  bool digits = false;
  for (; i < length && field[i] >= '0' && field[i] <= '7'; ++i) {
    // Stops before the next multiply by 8 could overflow 64 bits.
    if (value >> 61) return std::nullopt;
    value = value * 8 + (field[i] - '0');
    digits = true;
  }
  for (; i < length; ++i)
    if (field[i] != ' ' && field[i] != '\0') return std::nullopt;
  // A field of only spaces and zeros counts as 0.
  return digits ? std::optional<uint64_t>(value) : std::optional<uint64_t>(0);
}

bool checksum_matches(const std::array<uint8_t, kBlock>& header) {
  auto recorded = field_number(&header[148], 8);
  if (!recorded) return false;
  uint64_t unsigned_sum = 0;
  int64_t signed_sum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    // The checksum field's own eight bytes count as spaces; a recorded value equal to either the
    // unsigned or the signed byte sum passes.
    const uint8_t byte = (i >= 148 && i < 156) ? ' ' : header[i];
    unsigned_sum += byte;
    signed_sum += static_cast<int8_t>(byte);
  }
  return *recorded == unsigned_sum || static_cast<int64_t>(*recorded) == signed_sum;
}

// The records of a POSIX extended header: "LENGTH KEY=VALUE\n", LENGTH counting the whole record.
struct Extended {
  std::optional<std::string> path;
  std::optional<uint64_t> size;
  std::optional<int64_t> mtime;
};

Result<Extended> parse_extended(std::string_view text) {
  Extended extended;
  while (!text.empty()) {
    const size_t space = text.find(' ');
    if (space == std::string_view::npos || space == 0) return Error("tar: damaged extended header");
    uint64_t length = 0;
    for (char c : text.substr(0, space)) {
      // Checking length against text.size() on every digit keeps a long run of digits from
      // overflowing.
      if (c < '0' || c > '9' || length > text.size()) return Error("tar: damaged extended header");
      length = length * 10 + (c - '0');
    }
    // For "12 path=abc\n", the length 12 counts every byte including the newline, and record
    // becomes the 8 bytes "path=abc".
    if (length <= space + 1 || length > text.size() || text[length - 1] != '\n')
      return Error("tar: damaged extended header");
    const std::string_view record = text.substr(space + 1, length - space - 2);
    text.remove_prefix(length);
    const size_t equals = record.find('=');
    if (equals == std::string_view::npos) return Error("tar: damaged extended header");
    const std::string_view key = record.substr(0, equals), value = record.substr(equals + 1);
    // Keys other than path, size and mtime are read past and ignored.
    if (key == "path") {
      extended.path = std::string(value);
    } else if (key == "size" || key == "mtime") {
      // Seconds may carry a fraction ("1700000000.5"); the whole seconds are enough.
      const std::string_view whole = key == "mtime" ? value.substr(0, value.find('.')) : value;
      uint64_t number = 0;
      // At most 18 digits keeps the number below 10^18, so it fits in both uint64_t and int64_t.
      if (whole.empty() || whole.size() > 18) return Error("tar: damaged extended header");
      for (char c : whole) {
        if (c < '0' || c > '9') return Error("tar: damaged extended header");
        number = number * 10 + (c - '0');
      }
      if (key == "size") extended.size = number;
      else extended.mtime = static_cast<int64_t>(number);
    }
  }
  return extended;
}

}  // namespace

// Loops because read_ may return fewer bytes than asked; a zero return means the stream ended
// inside an entry.
Status TarReader::read_exact(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    auto n = read_(out.subspan(done));
    if (!n) return n.error();
    if (n.value() == 0) return truncated();
    done += n.value();
  }
  return ok_status();
}

Status TarReader::skip(uint64_t bytes) {
  std::array<uint8_t, 16 * kBlock> scratch;
  while (bytes > 0) {
    const size_t step = static_cast<size_t>(std::min<uint64_t>(bytes, scratch.size()));
    if (Status s = read_exact(std::span(scratch.data(), step)); !s) return s;
    bytes -= step;
  }
  return ok_status();
}

Result<std::string> TarReader::read_text(uint64_t size) {
  // Bounds the allocation before trusting the size taken from a header.
  if (size > kMaxMetadataBytes) return Error("tar: an entry's metadata is too large");
  std::string text(static_cast<size_t>(size), '\0');
  if (Status s = read_exact(std::span(reinterpret_cast<uint8_t*>(text.data()), text.size())); !s) return s.error();
  if (Status s = skip(padding_of(size)); !s) return s.error();
  return text;
}

Result<std::optional<TarEntry>> TarReader::next() {
  // Skips what copy_data did not consume of the previous entry, plus its padding, so the next read
  // starts on a header.
  if (Status s = skip(remaining_ + padding_); !s) return s.error();
  remaining_ = padding_ = 0;
  std::optional<std::string> long_name;
  Extended extended;
  for (;;) {
    std::array<uint8_t, kBlock> header;
    // The stream may end where a header would start (the end blocks left out): the end as well.
    auto first = read_(std::span(header));
    if (!first) return first.error();
    if (first.value() == 0) return std::optional<TarEntry>();
    if (Status s = read_exact(std::span(header).subspan(first.value())); !s) return s.error();
    // An all-zero block marks the end of the archive.
    if (std::all_of(header.begin(), header.end(), [](uint8_t b) { return b == 0; }))
      return std::optional<TarEntry>();
    if (!checksum_matches(header)) return Error("tar: damaged header (wrong checksum)");

    auto size = field_number(&header[124], 12);
    if (!size) return Error("tar: damaged header (size)");
    const char type = header[156] == '\0' ? '0' : static_cast<char>(header[156]);
    if (type == 'L') {  // GNU: the next entry's name
      auto text = read_text(*size);
      if (!text) return text.error();
      // The long name is cut at its first zero byte, which drops the terminator stored in the
      // data.
      long_name = field_text(reinterpret_cast<const uint8_t*>(text.value().data()), text.value().size());
      continue;
    }
    if (type == 'x') {  // POSIX: the next entry's extended attributes
      auto text = read_text(*size);
      if (!text) return text.error();
      auto parsed = parse_extended(text.value());
      if (!parsed) return parsed.error();
      extended = std::move(parsed).value();
      continue;
    }
    if (type == 'K' || type == 'g') {  // GNU long link name, POSIX global attributes: not needed
      if (Status s = skip(*size + padding_of(*size)); !s) return s.error();
      continue;
    }

    TarEntry entry;
    entry.type = type;
    // A size from an extended header replaces the header's size field.
    entry.size = extended.size.value_or(*size);
    // The path comes first from an extended header, then from a GNU long name, then from the ustar
    // name with its prefix.
    if (extended.path) {
      entry.path = *extended.path;
    } else if (long_name) {
      entry.path = *long_name;
    } else {
      entry.path = field_text(&header[0], 100);
      // POSIX ustar keeps the front of a long path in the prefix field.
      const std::string prefix = std::memcmp(&header[257], "ustar\0", 6) == 0 ? field_text(&header[345], 155) : "";
      if (!prefix.empty()) entry.path = prefix + "/" + entry.path;
    }
    if (extended.mtime) {
      entry.mtime = extended.mtime;
    } else if (auto mtime = field_number(&header[136], 12)) {
      entry.mtime = static_cast<int64_t>(*mtime);
    }
    // Links, directories and devices carry no data whatever their size field says, but a
    // hard link's size may be set; regular files and unknown types have their data next.
    const bool has_data = type != '1' && type != '2' && type != '3' && type != '4' && type != '5' && type != '6';
    // Records how much of this entry's data the stream still holds, for copy_data and for the next
    // call to next.
    remaining_ = has_data ? entry.size : 0;
    padding_ = padding_of(remaining_);
    return std::optional<TarEntry>(std::move(entry));
  }
}

Status TarReader::copy_data(Writer& out) {
  std::array<uint8_t, 64 * 1024> buffer;
  while (remaining_ > 0) {
    // Copies in 64 KiB steps and counts down remaining_, so a later next skips only what was left.
    const size_t step = static_cast<size_t>(std::min<uint64_t>(remaining_, buffer.size()));
    if (Status s = read_exact(std::span(buffer.data(), step)); !s) return s;
    remaining_ -= step;
    if (Status s = out.write_all(std::span(buffer.data(), step)); !s) return s;
  }
  return ok_status();
}

}  // namespace kelvorine
