// A function's location table (CPython 3.11's co_linetable) and the byte-offset -> line lookup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace kelvorine {

struct Linetable {
  std::string bytes;       // copy of co_linetable
  int32_t first_line = 0;  // co_firstlineno

  // Source line of the instruction at byte offset `offset`, or nothing when the table is
  // malformed or the arithmetic overflows.
  std::optional<int32_t> get_line_number(int32_t offset) const;

  // The unsigned varint starting at `position`, and the position after it; nothing when the bytes
  // run out (or an eleventh byte still asks for more).
  std::optional<std::pair<uint64_t, size_t>> read_varint(size_t position) const;

  // The signed varint starting at `position` (zigzag-like: v / 2, negated when v is odd), and the
  // position after it.
  std::optional<std::pair<int64_t, size_t>> read_signed_varint(size_t position) const;

  bool operator==(const Linetable&) const = default;
};

}  // namespace kelvorine
