/*
 * Creates and reads report key texts. generate_combo_key draws the key and the nonce prefix from
 * libsodium's random source and encodes them as unpadded base64. decode_combo_key turns a text
 * back into a DecodedComboKey. Both first make libsodium ready, and both wipe their temporary byte
 * and text buffers before each return.
 */
#include "archive/combo_key.hpp"

#include <sodium.h>

#include <algorithm>
#include <vector>

namespace kelvorine {

namespace {
constexpr size_t kDecodedBytes = kComboKeyBytes + kNoncePrefixBytes;
}  // namespace

DecodedComboKey::~DecodedComboKey() {
  sodium_memzero(key.data(), key.size());
  sodium_memzero(nonce_prefix.data(), nonce_prefix.size());
}

Status ensure_sodium_initialized() {
  // sodium_init() returns 1 when already initialised; -1 means no usable random source.
  if (sodium_init() < 0) return Error("libsodium could not be initialised");
  return ok_status();
}

Result<std::string> generate_combo_key() {
  if (Status ready = ensure_sodium_initialized(); !ready) return ready.error();
  uint8_t bytes[kDecodedBytes];
  randombytes_buf(bytes, kComboKeyBytes);
  randombytes_buf(bytes + kComboKeyBytes, kNoncePrefixBytes);
  // The size counts the terminating zero that sodium_bin2base64 writes, so std::string(text) stops
  // at it.
  char text[sodium_base64_ENCODED_LEN(kDecodedBytes, sodium_base64_VARIANT_ORIGINAL_NO_PADDING)];
  sodium_bin2base64(text, sizeof text, bytes, sizeof bytes, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
  sodium_memzero(bytes, sizeof bytes);
  std::string out(text);
  sodium_memzero(text, sizeof text);
  return out;
}

Result<DecodedComboKey> decode_combo_key(std::string_view text) {
  if (Status ready = ensure_sodium_initialized(); !ready) return ready.error();
  // Padding is optional: a padded text decodes with the padded variant, which checks it.
  const int variant = !text.empty() && text.back() == '=' ? sodium_base64_VARIANT_ORIGINAL
                                                          : sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
  // The buffer allows three bytes per four characters plus three spare: a 52-character text gets
  // 42 bytes, more than the 39 it decodes to.
  std::vector<uint8_t> bytes(text.size() / 4 * 3 + 3);
  size_t length = 0;
  const char* end = nullptr;
  int rc = sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end, variant);
  // sodium stops at the first byte outside the alphabet; anything left over is invalid.
  if (rc != 0 || end != text.data() + text.size()) {
    sodium_memzero(bytes.data(), bytes.size());
    return Error("Key is not valid base64");
  }
  // Longer decodes pass; only the first 39 bytes are copied below.
  if (length < kDecodedBytes) {
    sodium_memzero(bytes.data(), bytes.size());
    return Error("Key is too short");
  }
  DecodedComboKey decoded;
  std::copy_n(bytes.begin(), kComboKeyBytes, decoded.key.begin());
  std::copy_n(bytes.begin() + kComboKeyBytes, kNoncePrefixBytes, decoded.nonce_prefix.begin());
  sodium_memzero(bytes.data(), bytes.size());
  return decoded;
}

}  // namespace kelvorine
