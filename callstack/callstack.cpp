/*
 * Hashes call stacks and moves them to and from a byte stream. Both hashes pack each site's kind
 * into the high half and its payload into the low half of one 64-bit word beside the function id.
 * encode writes the count, each site, then the optional cached id behind a 0/1 tag byte. decode
 * reads in the same order and stops at the first failed read, bad tag or bad kind.
 */
#include "callstack/callstack.hpp"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace kelvorine {

uint64_t Callstack::hash(uint64_t seed) const {
  // Fold the fields one by one (not the struct bytes), so padding never takes part.
  uint64_t h = XXH3_64bits_withSeed(nullptr, 0, seed ^ calls.size());
  for (const CallSiteId& c : calls) {
    // Each step chains 24 bytes: the previous hash, the function id and the packed word;
    // BytecodeIndex (1) with payload 5 packs to 0x0000000100000005.
    uint64_t words[3] = {h, c.function,
                         (uint64_t{static_cast<uint32_t>(c.line_number.kind)} << 32) | c.line_number.payload};
    h = XXH3_64bits(words, sizeof words);
  }
  return h;
}

void encode_call_site(ByteEncoder& out, const CallSiteId& site) {
  out.put<uint64_t>(site.function);
  out.put<uint32_t>(static_cast<uint32_t>(site.line_number.kind));
  out.put<uint32_t>(site.line_number.payload);
}

Result<CallSiteId> decode_call_site(ByteDecoder& in) {
  auto function = in.get<uint64_t>();
  auto kind = in.get<uint32_t>();
  auto payload = in.get<uint32_t>();
  // All three reads run first, and the error returned is that of the first failing field in wire
  // order.
  if (!function) return function.error();
  if (!kind) return kind.error();
  if (!payload) return payload.error();
  // Only 0 and 1 name a Kind, so any other index is refused before the cast.
  if (kind.value() > 1) return Error("invalid LineNumberInfo variant index " + std::to_string(kind.value()));
  return CallSiteId{function.value(), {static_cast<LineNumberInfo::Kind>(kind.value()), payload.value()}};
}

void Callstack::encode(ByteEncoder& out) const {
  out.put<uint64_t>(calls.size());
  for (const CallSiteId& c : calls) encode_call_site(out, c);
  if (cached_callstack_id) {
    out.put<uint8_t>(1);
    out.put<uint32_t>(cached_callstack_id->first);
    out.put<uint32_t>(cached_callstack_id->second);
  } else {
    out.put<uint8_t>(0);
  }
}

Result<Callstack> Callstack::decode(ByteDecoder& in) {
  auto count = in.get<uint64_t>();
  if (!count) return count.error();
  // Each call site is 16 bytes: refuse counts the input cannot hold before reserving anything.
  if (count.value() > in.remaining() / 16) return Error("call stack length exceeds the input");
  Callstack cs;
  cs.calls.reserve(count.value());
  for (uint64_t i = 0; i < count.value(); ++i) {
    auto site = decode_call_site(in);
    if (!site) return site.error();
    cs.calls.push_back(site.value());
  }
  auto tag = in.get<uint8_t>();
  if (!tag) return tag.error();
  // Tag 1 is followed by two u32, tag 0 means no cached id, and any other byte is an error.
  if (tag.value() == 1) {
    auto a = in.get<uint32_t>();
    auto b = in.get<uint32_t>();
    if (!a) return a.error();
    if (!b) return b.error();
    cs.cached_callstack_id = std::make_pair(a.value(), b.value());
  } else if (tag.value() != 0) {
    return Error("invalid option tag " + std::to_string(tag.value()));
  }
  return cs;
}

}  // namespace kelvorine

// Hashes 16 bytes without a seed or chaining, so it differs from Callstack::hash of a one-site
// stack.
size_t std::hash<kelvorine::CallSiteId>::operator()(const kelvorine::CallSiteId& s) const noexcept {
  uint64_t words[2] = {s.function,
                       (uint64_t{static_cast<uint32_t>(s.line_number.kind)} << 32) | s.line_number.payload};
  return XXH3_64bits(words, sizeof words);
}
