// Chunked ChaCha20-Poly1305 (IETF, RFC 8439) over the compressed report.
//
// The plaintext is cut into pieces of 1000 bytes (the last one 1..1000 bytes). Each piece is sealed
// on its own and written as ciphertext followed by its 16-byte tag:
//
//   +---------------------------+---------------------------+-----+-------------------------+
//   | chunk 0: 1000 + 16 bytes  | chunk 1: 1000 + 16 bytes  | ... | final: k + 16, 1<=k<=1000|
//   +---------------------------+---------------------------+-----+-------------------------+
//
// Nonce of chunk i (12 bytes), no associated data:
//
//   +------------------------+--------------------------+-------------------------------+
//   | prefix (7, from key)   | i (u32, big-endian)      | 1 for the final chunk, else 0 |
//   +------------------------+--------------------------+-------------------------------+
//
// The counter in the nonce makes swapped chunks fail, the final flag makes truncation after any
// chunk fail (the new last chunk is opened as final and was sealed as non-final).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "archive/file_io.hpp"
#include "base/error.hpp"

namespace kelvorine {

inline constexpr size_t kChunkPlaintextBytes = 1000;
inline constexpr size_t kChunkTagBytes = 16;
inline constexpr size_t kChunkBytes = kChunkPlaintextBytes + kChunkTagBytes;

using ChunkNonce = std::array<uint8_t, 12>;

// The nonce of chunk `index`; nullopt for a non-final chunk whose counter would reach 2^32 - 1 (the
// last counter value is kept for a final chunk).
std::optional<ChunkNonce> chunk_nonce(std::span<const uint8_t, 7> prefix, uint64_t index, bool final_chunk);

// Seals `plaintext` (never empty in a finished archive) into chunks written to `out`. Sealing
// failures fail with "encryption failure"; write errors come back as they are.
Status encrypt_v1(std::string_view key_text, std::span<const uint8_t> plaintext, Writer& out);

// Opens the chunks of `ciphertext`. A non-final chunk that fails to open: "decryption failure"; the
// final one: "decryption failure, last chunk".
Result<std::vector<uint8_t>> decrypt_v1(std::string_view key_text, std::span<const uint8_t> ciphertext);

// Reads from the file's current position to its end and decrypts that.
Result<std::vector<uint8_t>> decrypt_v1(std::string_view key_text, int fd);

}  // namespace kelvorine
