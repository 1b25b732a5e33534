// The report key: the text shown to the user that both encrypts and decrypts a job's report.
//
// 39 random bytes, written as standard base64 without padding (always 52 characters):
//
//   bytes  0..31  ChaCha20-Poly1305 key
//   bytes 32..38  nonce prefix (the first 7 of every chunk's 12-byte nonce)
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelvorine {

inline constexpr size_t kComboKeyBytes = 32;
inline constexpr size_t kNoncePrefixBytes = 7;

struct DecodedComboKey {
  std::array<uint8_t, kComboKeyBytes> key{};
  std::array<uint8_t, kNoncePrefixBytes> nonce_prefix{};

  DecodedComboKey() = default;
  DecodedComboKey(const DecodedComboKey&) = default;
  DecodedComboKey& operator=(const DecodedComboKey&) = default;
  // Wipes the key material, so no copy outlives its use.
  ~DecodedComboKey();
};

// A fresh report key text from the system's cryptographic random source. Fails only when
// libsodium cannot start (no random source at all).
Result<std::string> generate_combo_key();

// Decodes standard base64 (with or without padding); the first 39 decoded bytes are the key and
// the nonce prefix, any further bytes are ignored. Fewer than 39 bytes: "Key is too short".
Result<DecodedComboKey> decode_combo_key(std::string_view text);

// Makes libsodium ready (idempotent, thread-safe); every entry point that uses it calls this.
Status ensure_sodium_initialized();

}  // namespace kelvorine
