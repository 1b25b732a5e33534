// The identity of a Python call stack and of its elements. Plain values with value equality and
// hashing; built once and then shared read-only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "base/byte_codec.hpp"
#include "base/error.hpp"

namespace kelvorine {

// 64-bit identity of a Python function (a fixed-key content hash; all ones = unknown).
using FunctionId = uint64_t;
inline constexpr FunctionId UNKNOWN_FUNCTION_ID = ~uint64_t{0};

// Id of an interned call stack: 0, 1, 2, ... in order of first registration.
using CallstackId = uint32_t;

// Either a source line number or a byte offset into the function's instructions. Call stacks are
// captured with offsets and turned into lines only when they become text.
struct LineNumberInfo {
  enum class Kind : uint32_t { LineNumber = 0, BytecodeIndex = 1 };
  Kind kind = Kind::LineNumber;
  uint32_t payload = 0;  // the line (unsigned) or the offset (signed, stored as its bits)

  static constexpr LineNumberInfo line_number(uint32_t line) { return {Kind::LineNumber, line}; }
  static constexpr LineNumberInfo bytecode_index(int32_t offset) {
    return {Kind::BytecodeIndex, static_cast<uint32_t>(offset)};
  }
  bool is_line_number() const { return kind == Kind::LineNumber; }
  int32_t offset() const { return static_cast<int32_t>(payload); }
  bool operator==(const LineNumberInfo&) const = default;
};

struct CallSiteId {
  FunctionId function = 0;
  LineNumberInfo line_number;
  bool operator==(const CallSiteId&) const = default;
};

struct Callstack {
  std::vector<CallSiteId> calls;  // outermost frame first
  // Carried and encoded, never filled by us, and ignored by equality and hashing.
  std::optional<std::pair<uint32_t, uint32_t>> cached_callstack_id;

  Callstack() = default;
  explicit Callstack(std::vector<CallSiteId> c) : calls(std::move(c)) {}

  bool operator==(const Callstack& other) const { return calls == other.calls; }

  // Hash of `calls` only, mixed with `seed` (the keyed maps of the tracker pass their key here).
  uint64_t hash(uint64_t seed = 0) const;

  // Wire form: u64 count, each call site (u64 function, u32 variant, u32 payload), then the cached
  // id as one byte 0, or one byte 1 and two u32.
  void encode(ByteEncoder& out) const;
  static Result<Callstack> decode(ByteDecoder& in);
};

void encode_call_site(ByteEncoder& out, const CallSiteId& site);
Result<CallSiteId> decode_call_site(ByteDecoder& in);

}  // namespace kelvorine

template <>
struct std::hash<kelvorine::CallSiteId> {
  size_t operator()(const kelvorine::CallSiteId& s) const noexcept;
};
template <>
struct std::hash<kelvorine::Callstack> {
  size_t operator()(const kelvorine::Callstack& c) const noexcept { return c.hash(); }
};
