/*
 * Tests the protocol-buffer encoder against hand-computed bytes: varints, field tags,
 * length-delimited and packed fields, nested messages and signed values. It also checks that
 * gzip_compress output is a gzip stream that zlib inflates back to the input.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "report/gzip.hpp"
#include "report/protobuf_writer.hpp"

namespace kelvorine {
namespace {

// Each value is cut to one char, so only 0 to 255 make sense here.
std::string bytes(std::initializer_list<unsigned> values) {
  std::string out;
  for (unsigned v : values) out += static_cast<char>(v);
  return out;
}

// 300 traced: its low seven bits 0x2C plus the continuation bit give 0xAC, and 300 >> 7 = 2 gives
// 0x02. UINT64_MAX needs ten bytes, the last holding a single bit.
TEST(ProtobufWriter, VarintsUseSevenBitsAByteLowBitsFirst) {
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, bytes({0x00})},
      {1, bytes({0x01})},
      {127, bytes({0x7F})},
      {128, bytes({0x80, 0x01})},
      {300, bytes({0xAC, 0x02})},
      {UINT64_MAX, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
  };
  for (const auto& [value, expected] : cases) {
    std::string out;
    append_varint(out, value);
    EXPECT_EQ(out, expected) << value;
  }
}

// The encodings of the protocol-buffer documentation's examples.
TEST(ProtobufWriter, FieldsAsTheWireFormatDescribesThem) {
  ProtobufWriter w;
  // A tag is the field number shifted left by three, ORed with the wire type: (1 << 3) | 0 = 0x08.
  w.uint64_field(1, 150);
  EXPECT_EQ(w.bytes(), bytes({0x08, 0x96, 0x01}));

  ProtobufWriter s;
  s.bytes_field(2, "testing");
  EXPECT_EQ(s.bytes(), bytes({0x12, 0x07}) + "testing");

  ProtobufWriter packed;
  // (4 << 3) | 2 = 0x22, then a length of 6, the sum of 1-, 2- and 3-byte varints.
  packed.packed_uint64_field(4, {3, 270, 86942});
  EXPECT_EQ(packed.bytes(), bytes({0x22, 0x06, 0x03, 0x8E, 0x02, 0x9E, 0xA7, 0x05}));

  ProtobufWriter negative;  // int64: ten bytes of two's complement
  negative.int64_field(1, -1);
  EXPECT_EQ(negative.bytes(), bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));

  ProtobufWriter outer;
  outer.message_field(3, w);
  EXPECT_EQ(outer.bytes(), bytes({0x1A, 0x03, 0x08, 0x96, 0x01}));

  ProtobufWriter empty;
  // An empty packed list writes neither tag nor length.
  empty.packed_int64_field(2, {});
  EXPECT_EQ(empty.bytes(), "");
}

TEST(Gzip, CompressesToAGzipStreamThatInflatesBack) {
  std::string data;
  for (int i = 0; i < 5000; ++i) data += "frame;" + std::to_string(i % 17) + "\n";
  auto compressed = gzip_compress(data);
  ASSERT_TRUE(compressed.ok());
  const std::string& gz = compressed.value();
  // 18 bytes is the smallest gzip stream: a 10-byte header and an 8-byte trailer.
  ASSERT_GE(gz.size(), 18u);
  EXPECT_EQ(gz.substr(0, 2), bytes({0x1F, 0x8B}));
  EXPECT_LT(gz.size(), data.size());

  z_stream stream{};
  // Adding 16 to the window bits makes zlib expect the gzip wrapper.
  ASSERT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  // The buffer is larger than the input, so one Z_FINISH call can hold all the output. The unused
  // tail is cut off afterwards.
  std::string back(data.size() + 16, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  stream.avail_in = static_cast<uInt>(gz.size());
  stream.next_out = reinterpret_cast<Bytef*>(back.data());
  stream.avail_out = static_cast<uInt>(back.size());
  EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
  back.resize(back.size() - stream.avail_out);
  inflateEnd(&stream);
  EXPECT_EQ(back, data);
}

}  // namespace
}  // namespace kelvorine
