/*
 * Tests compute_fingerprint, which maps a sequence of call sites to a two-part 64-bit
 * CallstackFingerprint. It is checked against fixed reference values through both the Callstack
 * and the span overloads. It must depend only on the call sites, in order, and not on a cached id.
 * The fingerprint must also encode to 16 little-endian bytes, decode back from them, reject
 * shorter input, and serve as a key in both boost and standard hash sets.
 */
#include "callstack/fingerprint.hpp"

#include <gtest/gtest.h>

#include <boost/container_hash/hash.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <span>
#include <unordered_set>
#include <vector>

namespace kelvorine {
namespace {

// Builds a call site that carries a bytecode index, which may be negative.
CallSiteId at_offset(FunctionId f, int32_t offset) { return {f, LineNumberInfo::bytecode_index(offset)}; }
// Builds a call site that carries a line number.
CallSiteId at_line(FunctionId f, uint32_t line) { return {f, LineNumberInfo::line_number(line)}; }

struct FingerprintCase {
  const char* what;
  std::vector<CallSiteId> calls;
  CallstackFingerprint expected;
};

// Expected values from the reference implementation in tests/reference/hashes.py (Python integers).
TEST(CallstackFingerprint, MatchesReferenceValues) {
  // Each case names what it covers; the line-12 and offset-12 cases show that the variant changes
  // the fingerprint even when the number is the same.
  const std::vector<FingerprintCase> cases = {
      {"empty stack", {}, {0xa18e1fd38b75215a, 0x5372107e4142908d}},
      {"unknown function at line 0", {at_line(UNKNOWN_FUNCTION_ID, 0)}, {0xff19a7f7163205f9, 0xfb775d71b8f36a69}},
      {"two frames, negative offset",
       {at_offset(0x1234, 10), at_offset(0xdeadbeef, -2)},
       {0x7b795d3e09b7e36c, 0x3afd05aca798bda5}},
      {"line 12", {at_line(7, 12)}, {0x48ee6e6f0d3e62bd, 0xac26a2278ef85b6c}},
      {"offset 12", {at_offset(7, 12)}, {0xab2c79cd55306939, 0x070d822851f67fad}},
      {"three frames", {at_offset(1, 2), at_offset(3, 4), at_offset(5, 6)}, {0xba9567af7fcd1813, 0xa8805bd773d3b034}},
  };
  for (const FingerprintCase& c : cases) {
    EXPECT_EQ(compute_fingerprint(Callstack(c.calls)), c.expected) << c.what;
    // Both overloads must agree, so a Callstack adds nothing beyond its calls.
    EXPECT_EQ(compute_fingerprint(std::span<const CallSiteId>(c.calls)), c.expected) << c.what;
  }
}

TEST(CallstackFingerprint, DependsOnCallsOnly) {
  const std::vector<CallSiteId> calls = {at_offset(11, 0), at_offset(22, 46), at_offset(33, 8)};
  Callstack stack(calls);
  const CallstackFingerprint base = compute_fingerprint(stack);

  EXPECT_EQ(compute_fingerprint(Callstack(calls)), base);
  stack.cached_callstack_id = std::pair{uint32_t{4}, uint32_t{9}};
  // Setting a cached id must leave the fingerprint unchanged.
  EXPECT_EQ(compute_fingerprint(stack), base);

  auto changed = calls;
  changed[1] = at_offset(22, 48);
  // Changing an offset, a function id or the frame order, or dropping the last frame, must each
  // give a different fingerprint.
  EXPECT_NE(compute_fingerprint(Callstack(changed)), base);
  changed = calls;
  changed[2].function = 34;
  EXPECT_NE(compute_fingerprint(Callstack(changed)), base);
  changed = calls;
  std::swap(changed[0], changed[2]);
  EXPECT_NE(compute_fingerprint(Callstack(changed)), base);
  changed = calls;
  changed.pop_back();
  EXPECT_NE(compute_fingerprint(Callstack(changed)), base);
  // The prefix of a stack is a different stack.
  EXPECT_EQ(compute_fingerprint(std::span(calls).first(2)), compute_fingerprint(Callstack(changed)));
}

TEST(CallstackFingerprint, EncodeDecodeRoundTrip) {
  const CallstackFingerprint f{0x0102030405060708, 0xf1f2f3f4f5f6f7f8};
  ByteEncoder out;
  f.encode(out);
  const std::vector<uint8_t> expected = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
                                         0xf8, 0xf7, 0xf6, 0xf5, 0xf4, 0xf3, 0xf2, 0xf1};
  // Each half is written as 8 little-endian bytes, the first half before the second.
  ASSERT_EQ(out.bytes(), expected);

  ByteDecoder in(out.bytes());
  auto decoded = CallstackFingerprint::decode(in);
  ASSERT_TRUE(decoded.ok()) << decoded.error().chain();
  EXPECT_EQ(decoded.value(), f);
  EXPECT_EQ(in.remaining(), 0u);

  // The cuts cover empty input, a cut inside the first half, exactly one half, and one byte short
  // of both halves; each must fail.
  for (size_t cut : {size_t{0}, size_t{7}, size_t{8}, size_t{15}}) {
    ByteDecoder short_input(expected.data(), cut);
    EXPECT_FALSE(CallstackFingerprint::decode(short_input).ok()) << cut << " bytes";
  }
}

TEST(CallstackFingerprint, WorksAsAHashKey) {
  const CallstackFingerprint a{1, 2};
  const CallstackFingerprint b{2, 1};
  EXPECT_NE(a, b);
  // a and b hold the same halves in swapped order and must stay distinct keys, while the repeated
  // a collapses into one entry.
  boost::unordered_flat_set<CallstackFingerprint, boost::hash<CallstackFingerprint>> flat{a, b, a};
  std::unordered_set<CallstackFingerprint> standard{a, b, a};
  EXPECT_EQ(flat.size(), 2u);
  EXPECT_EQ(standard.size(), 2u);
  EXPECT_TRUE(flat.contains(CallstackFingerprint{1, 2}));
  EXPECT_TRUE(standard.contains(CallstackFingerprint{2, 1}));
}

}  // namespace
}  // namespace kelvorine
