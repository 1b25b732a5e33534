// Little-endian, fixed-width encoding shared by everything that crosses a process boundary:
// integers in their own width, byte strings and text as a 64-bit length followed by the bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.hpp"

namespace kelvorine {

// The message of every decoding failure caused by input that ends too early; readers that must
// tell a short input from a malformed one compare against it.
inline constexpr const char* TRUNCATED_INPUT_MESSAGE = "unexpected end of input while decoding";

class ByteEncoder {
 public:
  template <typename T>
    requires std::is_integral_v<T>
  void put(T value) {
    using U = std::make_unsigned_t<T>;
    U u = static_cast<U>(value);
    for (size_t i = 0; i < sizeof(T); ++i) {
      out_.push_back(static_cast<uint8_t>(u & 0xff));
      if constexpr (sizeof(T) > 1) u >>= 8;
    }
  }
  void put_bytes(std::string_view bytes) {
    put<uint64_t>(bytes.size());
    out_.insert(out_.end(), bytes.begin(), bytes.end());
  }
  const std::vector<uint8_t>& bytes() const { return out_; }
  std::vector<uint8_t> take() { return std::move(out_); }

 private:
  std::vector<uint8_t> out_;
};

class ByteDecoder {
 public:
  ByteDecoder(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  explicit ByteDecoder(const std::vector<uint8_t>& v) : ByteDecoder(v.data(), v.size()) {}

  template <typename T>
    requires std::is_integral_v<T>
  Result<T> get() {
    if (size_ - pos_ < sizeof(T)) return truncated();
    using U = std::make_unsigned_t<T>;
    U u = 0;
    for (size_t i = 0; i < sizeof(T); ++i) u |= static_cast<U>(static_cast<U>(data_[pos_ + i]) << (8 * i));
    pos_ += sizeof(T);
    return static_cast<T>(u);
  }
  Result<std::string> get_bytes() {
    auto len = get<uint64_t>();
    if (!len) return len.error();
    if (size_ - pos_ < len.value()) return truncated();
    std::string s(reinterpret_cast<const char*>(data_ + pos_), len.value());
    pos_ += len.value();
    return s;
  }
  size_t remaining() const { return size_ - pos_; }
  size_t position() const { return pos_; }

 private:
  static Error truncated() { return Error(TRUNCATED_INPUT_MESSAGE); }
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace kelvorine
