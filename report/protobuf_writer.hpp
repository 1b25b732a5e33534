// Writes the protocol-buffer wire format by hand: varints, tagged fields, length-delimited
// strings, packed repeated integers and nested messages. Enough for the pprof profile; no
// descriptors, no reflection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvorine {

class ProtobufWriter {
 public:
  // Field `number` as a varint (wire type 0). Zero is written too: callers leave out defaults.
  void uint64_field(uint32_t number, uint64_t value);
  // Signed values travel as two's-complement varints (int64, not sint64).
  void int64_field(uint32_t number, int64_t value) { uint64_field(number, static_cast<uint64_t>(value)); }
  // Field `number` as length-delimited bytes (wire type 2): strings, bytes and nested messages.
  void bytes_field(uint32_t number, std::string_view bytes);
  void message_field(uint32_t number, const ProtobufWriter& message) { bytes_field(number, message.bytes()); }
  // A packed repeated integer field; an empty list writes nothing.
  void packed_uint64_field(uint32_t number, const std::vector<uint64_t>& values);
  void packed_int64_field(uint32_t number, const std::vector<int64_t>& values);

  const std::string& bytes() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void varint(uint64_t value);
  void tag(uint32_t number, uint32_t wire_type) { varint((static_cast<uint64_t>(number) << 3) | wire_type); }
  std::string out_;
};

// The varint encoding of `value` appended to `out` (7 bits a byte, low bits first).
void append_varint(std::string& out, uint64_t value);

}  // namespace kelvorine
