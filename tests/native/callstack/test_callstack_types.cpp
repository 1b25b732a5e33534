/*
 * Pins down the binary form of Callstack and how its equality and hashing behave. A Callstack is
 * encoded as an 8-byte little-endian count, then 16 bytes per call site, then an option tag byte.
 * Each call site takes a 64-bit function id, a 4-byte variant tag (0 for a line number, 1 for a
 * bytecode index) and a 4-byte value. A tag of 1 adds the two 4-byte halves of the cached id.
 * Round trips must consume the input exactly, and truncated or malformed input must fail with a
 * non-empty message.
 */
#include "callstack/callstack.hpp"

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/byte_codec.hpp"

namespace kelvorine {
namespace {

// Returns the full byte buffer that Callstack::encode wrote into a fresh encoder.
std::vector<uint8_t> encode(const Callstack& c) {
  ByteEncoder out;
  c.encode(out);
  return out.take();
}

// Covers both variants, including a negative bytecode index, which is encoded as its
// two's-complement bytes.
Callstack two_calls() {
  return Callstack({CallSiteId{0x1122334455667788ULL, LineNumberInfo::line_number(12)},
                    CallSiteId{0xAB, LineNumberInfo::bytecode_index(-2)}});
}

struct EncodingCase {
  const char* name;
  Callstack callstack;
  std::vector<uint8_t> bytes;
};

class CallstackEncodingTest : public testing::TestWithParam<EncodingCase> {};

TEST_P(CallstackEncodingTest, EncodesExactlyAndRoundTrips) {
  const EncodingCase& c = GetParam();
  ASSERT_EQ(encode(c.callstack), c.bytes);
  ByteDecoder in(c.bytes);
  auto decoded = Callstack::decode(in);
  // On failure, the error's whole chain is printed to show where decoding stopped.
  ASSERT_TRUE(decoded.ok()) << decoded.error().chain();
  EXPECT_EQ(decoded.value(), c.callstack);
  // Checked on its own because equality ignores cached_callstack_id, as a later test shows.
  EXPECT_EQ(decoded.value().cached_callstack_id, c.callstack.cached_callstack_id);
  // The decoder must stop exactly at the end of the buffer, leaving no bytes unread.
  EXPECT_EQ(in.remaining(), 0u);
}

Callstack with_cached_id() {
  Callstack c({CallSiteId{1, LineNumberInfo::line_number(0)}});
  c.cached_callstack_id = std::make_pair(0x01020304u, 5u);
  return c;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CallstackEncodingTest,
    testing::Values(
        EncodingCase{"empty", Callstack(), {0, 0, 0, 0, 0, 0, 0, 0, 0}},
        EncodingCase{"two_calls",
                     two_calls(),
                     {2,    0,    0,    0,    0,    0,    0,    0,                  // count
                      0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0,  // fn, LineNumber
                      12,   0,    0,    0,                                          // line 12
                      0xAB, 0,    0,    0,    0,    0,    0,    0,    1, 0, 0, 0,  // fn, BytecodeIndex
                      0xFE, 0xFF, 0xFF, 0xFF,                                       // offset -2
                      0}},                                                          // no cached id
        EncodingCase{"cached_id",
                     with_cached_id(),
                     {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                      1, 4, 3, 2, 1, 5, 0, 0, 0}}),
    [](const testing::TestParamInfo<EncodingCase>& info) { return info.param.name; });

// 8 for the count, plus 2 × (8 + 4 + 4) for the call sites, plus 1 for the tag, gives 41.
TEST(CallstackTypesTest, TwoCallsTakeFortyOneBytes) { EXPECT_EQ(encode(two_calls()).size(), 41u); }

// b differs from a only in its cached id, so equality, hash with and without a seed, and std::hash
// must all ignore that id.
TEST(CallstackTypesTest, CachedIdIgnoredByEqualityAndHash) {
  Callstack a = two_calls();
  Callstack b = two_calls();
  b.cached_callstack_id = std::make_pair(7u, 8u);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());
  EXPECT_EQ(a.hash(12345), b.hash(12345));
  EXPECT_EQ(std::hash<Callstack>{}(a), std::hash<Callstack>{}(b));
}

// The same numeric value under the two variants must give different call sites and different
// hashes.
TEST(CallstackTypesTest, LineNumberAndBytecodeIndexDiffer) {
  CallSiteId line{5, LineNumberInfo::line_number(12)};
  CallSiteId offset{5, LineNumberInfo::bytecode_index(12)};
  EXPECT_NE(line, offset);
  EXPECT_NE(std::hash<CallSiteId>{}(line), std::hash<CallSiteId>{}(offset));
  EXPECT_NE(Callstack({line}), Callstack({offset}));
  EXPECT_NE(Callstack({line}).hash(), Callstack({offset}).hash());
}

// Swapped frames, a repeated frame and a different seed must each change the hash.
TEST(CallstackTypesTest, HashDependsOnOrderCountAndSeed) {
  CallSiteId x{1, LineNumberInfo::line_number(1)};
  CallSiteId y{2, LineNumberInfo::line_number(1)};
  EXPECT_NE(Callstack({x, y}).hash(), Callstack({y, x}).hash());
  EXPECT_NE(Callstack({x}).hash(), Callstack({x, x}).hash());
  EXPECT_NE(Callstack({x}).hash(1), Callstack({x}).hash(2));
}

struct BadInputCase {
  const char* name;
  std::vector<uint8_t> bytes;
};

class CallstackDecodeErrorTest : public testing::TestWithParam<BadInputCase> {};

TEST_P(CallstackDecodeErrorTest, FailsWithError) {
  ByteDecoder in(GetParam().bytes);
  auto decoded = Callstack::decode(in);
  ASSERT_FALSE(decoded.ok());
  // Every failure must carry a message, not just a failed status.
  EXPECT_FALSE(decoded.error().message().empty());
}

// Drops the last drop bytes of the 41-byte two_calls encoding.
std::vector<uint8_t> truncated(size_t drop) {
  auto bytes = encode(two_calls());
  bytes.resize(bytes.size() - drop);
  return bytes;
}

// truncated(1) removes only the option tag, and truncated(9) also removes the second call site's
// value and variant tag. In count_beyond_input, a count of 2^64 - 1 is followed by a single byte.
// The remaining cases put the invalid tag 2 where a variant or option tag belongs, or cut the
// cached id after 4 of its 8 bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, CallstackDecodeErrorTest,
    testing::Values(BadInputCase{"nothing", {}}, BadInputCase{"short_count", {1, 0, 0}},
                    BadInputCase{"missing_option_tag", truncated(1)},
                    BadInputCase{"cut_in_call_site", truncated(9)},
                    BadInputCase{"count_beyond_input", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0}},
                    BadInputCase{"bad_variant",
                                 {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0}},
                    BadInputCase{"bad_option_tag", {0, 0, 0, 0, 0, 0, 0, 0, 2}},
                    BadInputCase{"cached_id_cut", {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0}}),
    [](const testing::TestParamInfo<BadInputCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kelvorine
