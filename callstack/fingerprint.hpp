// A 128-bit name of a call stack (two independent 64-bit hashes with fixed keys), cheap enough to
// compute on every recorded allocation and equal across the processes of a job.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "base/byte_codec.hpp"
#include "callstack/callstack.hpp"
#include "base/error.hpp"

namespace kelvorine {

struct CallstackFingerprint {
  uint64_t hash1 = 0;
  uint64_t hash2 = 0;

  bool operator==(const CallstackFingerprint&) const = default;

  // Wire form: hash1, then hash2, each u64 little-endian (16 bytes).
  void encode(ByteEncoder& out) const;
  static Result<CallstackFingerprint> decode(ByteDecoder& in);

  // Both halves are already well mixed; folding them keeps all 128 bits in play.
  size_t hash() const { return static_cast<size_t>(hash1 ^ std::rotl(hash2, 32)); }
  friend size_t hash_value(const CallstackFingerprint& f) { return f.hash(); }  // for boost::hash
};

// The fingerprint of call sites given outermost first; the hot path hashes its frame stack through
// this without building a Callstack.
CallstackFingerprint compute_fingerprint(std::span<const CallSiteId> calls);

// The same over `stack.calls`; the cached id takes no part.
CallstackFingerprint compute_fingerprint(const Callstack& stack);

}  // namespace kelvorine

template <>
struct std::hash<kelvorine::CallstackFingerprint> {
  size_t operator()(const kelvorine::CallstackFingerprint& f) const noexcept { return f.hash(); }
};
