/*
 * Computes and serializes the two-part call-stack fingerprint. Both hashers start from different
 * fixed keys and absorb the same words: the site count, then each site's function id, kind and
 * payload as three 64-bit values. Only the starting keys make the halves differ. encode writes
 * hash1 then hash2, and decode reads them back in that order, adding context to whichever read
 * fails.
 */
#include "callstack/fingerprint.hpp"

#include "base/folded_hash.hpp"

namespace kelvorine {

namespace {

constexpr FoldedHasher HASH1_START{0x439047e8a77dc78f, 0x9950cb8ed7069f16};
constexpr FoldedHasher HASH2_START{0x183ff0842396d674, 0xc385539c82f068ef};

}  // namespace

void CallstackFingerprint::encode(ByteEncoder& out) const {
  out.put<uint64_t>(hash1);
  out.put<uint64_t>(hash2);
}

Result<CallstackFingerprint> CallstackFingerprint::decode(ByteDecoder& in) {
  auto hash1 = in.get<uint64_t>();
  if (!hash1) return hash1.error().context("Failed to decode a call-stack fingerprint");
  auto hash2 = in.get<uint64_t>();
  if (!hash2) return hash2.error().context("Failed to decode a call-stack fingerprint");
  return CallstackFingerprint{hash1.value(), hash2.value()};
}

CallstackFingerprint compute_fingerprint(std::span<const CallSiteId> calls) {
  // One walk feeds both hashes.
  FoldedHasher h1 = HASH1_START;
  FoldedHasher h2 = HASH2_START;
  const uint64_t count = calls.size();
  h1.update(count);
  h2.update(count);
  for (const CallSiteId& site : calls) {
    const uint64_t variant = static_cast<uint32_t>(site.line_number.kind);
    const uint64_t payload = site.line_number.payload;
    h1.update(site.function);
    h1.update(variant);
    h1.update(payload);
    h2.update(site.function);
    h2.update(variant);
    h2.update(payload);
  }
  return CallstackFingerprint{h1.finish(), h2.finish()};
}

// Delegates to the span form, so a built stack and the hot path's frames give equal fingerprints.
CallstackFingerprint compute_fingerprint(const Callstack& stack) { return compute_fingerprint(std::span{stack.calls}); }

}  // namespace kelvorine
