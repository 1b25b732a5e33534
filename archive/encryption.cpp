/*
 * Implements the chunked sealing. chunk_nonce builds each chunk's nonce from the key's prefix, the
 * counter and the final flag. encrypt_v1 seals the plaintext piece by piece into a Writer.
 * decrypt_v1 opens a whole ciphertext in memory and treats the chunk that reaches the end as
 * final. Both decode the key text themselves, so callers pass only the text.
 */
#include "archive/encryption.hpp"

#include <sodium.h>

#include <algorithm>

#include "archive/combo_key.hpp"

namespace kelvorine {

static_assert(crypto_aead_chacha20poly1305_ietf_KEYBYTES == kComboKeyBytes);
static_assert(crypto_aead_chacha20poly1305_ietf_NPUBBYTES == std::tuple_size_v<ChunkNonce>);
static_assert(crypto_aead_chacha20poly1305_ietf_ABYTES == kChunkTagBytes);

namespace {
constexpr uint64_t kCounterLimit = 0xffffffffULL;  // no non-final chunk may use this counter
}  // namespace

std::optional<ChunkNonce> chunk_nonce(std::span<const uint8_t, 7> prefix, uint64_t index, bool final_chunk) {
  if (index > kCounterLimit || (!final_chunk && index == kCounterLimit)) return std::nullopt;
  ChunkNonce nonce{};
  std::copy(prefix.begin(), prefix.end(), nonce.begin());
  // Counter bytes go most significant first: index 258 puts 00 00 01 02 into bytes 7..10.
  for (int b = 0; b < 4; ++b) nonce[7 + b] = static_cast<uint8_t>(index >> (8 * (3 - b)));
  nonce[11] = final_chunk ? 1 : 0;
  return nonce;
}

Status encrypt_v1(std::string_view key_text, std::span<const uint8_t> plaintext, Writer& out) {
  auto key = decode_combo_key(key_text);
  if (!key) return key.error();
  const DecodedComboKey& k = key.value();
  std::array<uint8_t, kChunkBytes> sealed;
  uint64_t index = 0;
  size_t offset = 0;
  // A do-while, so an empty plaintext still yields one final chunk of 16 bytes, the tag alone.
  do {
    const size_t piece = std::min(kChunkPlaintextBytes, plaintext.size() - offset);
    // With 2500 bytes the pieces are 1000, 1000 and 500; only the third reaches the end and is
    // flagged final.
    const bool final_chunk = offset + piece == plaintext.size();
    auto nonce = chunk_nonce(k.nonce_prefix, index, final_chunk);
    if (!nonce) return Error("encryption failure");
    unsigned long long sealed_length = 0;
    if (crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &sealed_length, plaintext.data() + offset, piece,
                                                  nullptr, 0, nullptr, nonce->data(), k.key.data()) != 0)
      return Error("encryption failure");
    if (Status written = out.write_all(std::span(sealed.data(), sealed_length)); !written) return written;
    offset += piece;
    ++index;
  } while (offset < plaintext.size());
  return ok_status();
}

Result<std::vector<uint8_t>> decrypt_v1(std::string_view key_text, std::span<const uint8_t> ciphertext) {
  auto key = decode_combo_key(key_text);
  if (!key) return key.error();
  const DecodedComboKey& k = key.value();
  std::vector<uint8_t> plaintext;
  // Reserves room for every full chunk's plaintext plus one more piece for the final chunk.
  plaintext.reserve(ciphertext.size() / kChunkBytes * kChunkPlaintextBytes + kChunkPlaintextBytes);
  uint64_t index = 0;
  size_t offset = 0;
  for (;;) {
    // The chunk that reaches the end of the input is the final one, even when it is a full 1016
    // bytes (and even when it is empty, which then fails to open).
    const size_t remaining = ciphertext.size() - offset;
    // A ciphertext of 2032 bytes is two full chunks; the second has remaining equal to 1016 and is
    // opened as final.
    const bool final_chunk = remaining <= kChunkBytes;
    const size_t length = final_chunk ? remaining : kChunkBytes;
    const char* failure = final_chunk ? "decryption failure, last chunk" : "decryption failure";
    auto nonce = chunk_nonce(k.nonce_prefix, index, final_chunk);
    if (!nonce || length < kChunkTagBytes) return Error(failure);
    const size_t used = plaintext.size();
    // Grows the output by this chunk's plaintext length before opening into it; a failed open
    // returns an error, so the grown tail is never handed out.
    plaintext.resize(used + length - kChunkTagBytes);
    unsigned long long opened_length = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(plaintext.data() + used, &opened_length, nullptr,
                                                  ciphertext.data() + offset, length, nullptr, 0, nonce->data(),
                                                  k.key.data()) != 0)
      return Error(failure);
    if (final_chunk) return plaintext;
    offset += length;
    ++index;
  }
}

Result<std::vector<uint8_t>> decrypt_v1(std::string_view key_text, int fd) {
  // Decode the key first: a bad key fails before the file is read.
  if (auto key = decode_combo_key(key_text); !key) return key.error();
  auto ciphertext = read_to_end(fd);
  if (!ciphertext) return ciphertext.error();
  return decrypt_v1(key_text, ciphertext.value());
}

}  // namespace kelvorine
