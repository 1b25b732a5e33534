#include "callstack/linetable.hpp"

namespace kelvorine {

// Location table layout (CPython 3.11): a sequence of entries, each starting with one byte
//
//   bit 7      always set by CPython, ignored here
//   bits 3..6  code: 15 no location, 14 long form, 13 no columns, 10..12 one-line, 0..9 short
//   bits 0..2  number of code units covered, minus one (a code unit is 2 bytes)
//
// followed by the code's extra bytes: four varints for 14 (line delta, end-line delta, column + 1,
// end column + 1), one signed varint for 13, two column bytes for 10..12, one byte for 0..9.
std::optional<int32_t> Linetable::get_line_number(int32_t offset) const {
  int32_t line = first_line;
  int32_t end = 0;
  size_t position = 0;
  while (position < bytes.size()) {
    const auto b = static_cast<uint8_t>(bytes[position]);
    position += 1;
    if (__builtin_add_overflow(end, 2 * ((b & 7) + 1), &end)) return std::nullopt;

    const int code = (b >> 3) & 15;
    int64_t delta = 0;
    if (code == 15) {
      // No location: the entry keeps the line of the one before it.
    } else if (code == 14) {
      auto line_delta = read_signed_varint(position);
      if (!line_delta) return std::nullopt;
      delta = line_delta->first;
      position = line_delta->second;
      for (int i = 0; i < 3; ++i) {
        auto ignored = read_varint(position);
        if (!ignored) return std::nullopt;
        position = ignored->second;
      }
    } else if (code == 13) {
      auto line_delta = read_signed_varint(position);
      if (!line_delta) return std::nullopt;
      delta = line_delta->first;
      position = line_delta->second;
    } else if (code >= 10) {
      delta = code - 10;
      // May step past the end; the loop condition ends the walk then.
      position += 2;
    } else {
      position += 1;
    }

    // The builtin checks the exact sum against the range of `line`, so a delta far outside the
    // 32-bit range fails too instead of wrapping.
    if (__builtin_add_overflow(static_cast<int64_t>(line), delta, &line)) return std::nullopt;
    if (end > offset) return line;
  }
  return line;
}

std::optional<std::pair<uint64_t, size_t>> Linetable::read_varint(size_t position) const {
  constexpr int max_bytes = 11;  // 6 bits each: 10 full groups and 4 bits of an eleventh
  uint64_t value = 0;
  for (int i = 0; i < max_bytes; ++i) {
    if (position >= bytes.size()) return std::nullopt;
    const auto b = static_cast<uint8_t>(bytes[position]);
    position += 1;
    value |= static_cast<uint64_t>(b & 0x3f) << (6 * i);
    if ((b & 0x40) == 0) return std::pair{value, position};
  }
  return std::nullopt;
}

std::optional<std::pair<int64_t, size_t>> Linetable::read_signed_varint(size_t position) const {
  auto raw = read_varint(position);
  if (!raw) return std::nullopt;
  const uint64_t v = raw->first;
  // v / 2 is at most 2^63 - 1, so both it and its negation fit in int64.
  const auto magnitude = static_cast<int64_t>(v >> 1);
  return std::pair{(v & 1) ? -magnitude : magnitude, raw->second};
}

}  // namespace kelvorine
