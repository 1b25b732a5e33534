/*
 * Encodes protocol-buffer wire data. Every field starts with a tag, which packs the field number
 * and wire type into one varint. A varint value or a varint length plus raw bytes follows the tag.
 * Packed lists are encoded into a scratch string first, so their byte length can go before them.
 */
#include "report/protobuf_writer.hpp"

namespace kelvorine {

namespace {
constexpr uint32_t WIRE_VARINT = 0;
constexpr uint32_t WIRE_LENGTH_DELIMITED = 2;
}  // namespace

// Example: 300 gives 0xAC (the low seven bits 0x2C plus the continuation bit 0x80), then 0x02. A
// value below 128 takes a single byte.
void append_varint(std::string& out, uint64_t value) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

void ProtobufWriter::varint(uint64_t value) { append_varint(out_, value); }

void ProtobufWriter::uint64_field(uint32_t number, uint64_t value) {
  tag(number, WIRE_VARINT);
  varint(value);
}

void ProtobufWriter::bytes_field(uint32_t number, std::string_view bytes) {
  tag(number, WIRE_LENGTH_DELIMITED);
  varint(bytes.size());
  out_.append(bytes);
}

void ProtobufWriter::packed_uint64_field(uint32_t number, const std::vector<uint64_t>& values) {
  if (values.empty()) return;
  std::string packed;
  for (uint64_t v : values) append_varint(packed, v);
  bytes_field(number, packed);
}

void ProtobufWriter::packed_int64_field(uint32_t number, const std::vector<int64_t>& values) {
  if (values.empty()) return;
  std::string packed;
  // A negative value cast to uint64 has its top bit set, so it always takes ten bytes.
  for (int64_t v : values) append_varint(packed, static_cast<uint64_t>(v));
  bytes_field(number, packed);
}

}  // namespace kelvorine
