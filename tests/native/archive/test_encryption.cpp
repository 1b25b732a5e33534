/*
 * Checks v1 chunked encryption. Plaintext is split into 1000-byte chunks, each sealed with
 * ChaCha20-Poly1305 (IETF) under the key from a combo key. Each chunk's nonce is built from the
 * key's 7-byte prefix, a big-endian chunk counter and a final-chunk flag. The tests fix output
 * sizes at chunk boundaries and rebuild the ciphertext with libsodium directly. They also check
 * that tampering, reordering, truncation and wrong keys fail, with failures in the final chunk
 * reported apart from the others. decrypt_v1 is used both on a byte vector and on a file
 * descriptor.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include "archive/encryption.hpp"
#include "archive_test_support.hpp"

namespace kelvorine {
namespace {

using testing::generated_key;

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  // The i >> 8 term shifts each 256-byte stretch, so the pattern does not repeat every 256 bytes.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + (i >> 8));
  return v;
}

std::vector<uint8_t> encrypted(const std::string& key, const std::vector<uint8_t>& plaintext) {
  VectorWriter out;
  Status status = encrypt_v1(key, plaintext, out);
  // EXPECT is used rather than ASSERT because ASSERT cannot appear in a function that returns a
  // value; on failure the bytes written so far are still returned.
  EXPECT_TRUE(status.ok()) << status.error().chain();
  return out.take();
}

TEST(Encryption, ChunkSizesAtTheBoundariesAndRoundTrip) {
  struct Case {
    size_t plaintext;
    size_t ciphertext;
  };
  // Each chunk adds a 16-byte tag, so 5500 bytes make five full chunks of 1016 and a final one of
  // 500 + 16 = 516. A length that is a multiple of 1000 ends with a full final chunk, not an empty
  // one.
  const Case cases[] = {
      {1, 17},
      {999, 1015},
      {1000, 1016},             // one full final chunk
      {1001, 1016 + 17},        // a full non-final chunk and a 1-byte final one
      {2000, 2 * 1016},
      {2001, 2 * 1016 + 17},
      {5500, 5 * 1016 + 516},
  };
  const std::string key = generated_key();
  for (const Case& c : cases) {
    std::vector<uint8_t> plaintext = pattern(c.plaintext);
    std::vector<uint8_t> ciphertext = encrypted(key, plaintext);
    EXPECT_EQ(ciphertext.size(), c.ciphertext) << c.plaintext;
    auto opened = decrypt_v1(key, ciphertext);
    ASSERT_TRUE(opened.ok()) << c.plaintext << ": " << opened.error().chain();
    EXPECT_EQ(opened.value(), plaintext);
  }
}

TEST(Encryption, NonceIsPrefixBigEndianCounterAndFinalFlag) {
  const std::array<uint8_t, 7> prefix = {1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(chunk_nonce(prefix, 0x0a0b0c0d, false), (ChunkNonce{1, 2, 3, 4, 5, 6, 7, 0x0a, 0x0b, 0x0c, 0x0d, 0}));
  // Counter 2 gives the bytes 0, 0, 0, 2 after the prefix, and the final flag sets the last byte
  // to 1.
  EXPECT_EQ(chunk_nonce(prefix, 2, true), (ChunkNonce{1, 2, 3, 4, 5, 6, 7, 0, 0, 0, 2, 1}));
  // The last counter value is left for a final chunk.
  EXPECT_TRUE(chunk_nonce(prefix, 0xfffffffe, false).has_value());
  EXPECT_FALSE(chunk_nonce(prefix, 0xffffffff, false).has_value());
  EXPECT_TRUE(chunk_nonce(prefix, 0xffffffff, true).has_value());
  // Counters past 32 bits are refused even for a final chunk.
  EXPECT_FALSE(chunk_nonce(prefix, 0x100000000, true).has_value());
}

TEST(Encryption, ChunksSealedWithTheDocumentedNonces) {
  // Three chunks sealed by hand with libsodium must equal encrypt_v1's output.
  const std::string key = generated_key();
  auto decoded = decode_combo_key(key);
  ASSERT_TRUE(decoded.ok());
  std::vector<uint8_t> plaintext = pattern(2500);
  std::vector<uint8_t> expected;
  for (uint64_t i = 0; i < 3; ++i) {
    size_t piece = i < 2 ? 1000 : 500;
    std::vector<uint8_t> sealed(piece + 16);
    auto nonce = chunk_nonce(decoded.value().nonce_prefix, i, i == 2);
    // No additional data is authenticated; only the nonce ties a chunk to its place and to being
    // final.
    crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), nullptr, plaintext.data() + i * 1000, piece, nullptr,
                                              0, nullptr, nonce->data(), decoded.value().key.data());
    expected.insert(expected.end(), sealed.begin(), sealed.end());
  }
  // The output is just the sealed chunks end to end, with nothing before or between them.
  EXPECT_EQ(encrypted(key, plaintext), expected);
}

TEST(Encryption, DamagedCiphertextFailsWithTheChunkKind) {
  const std::string key = generated_key();
  const std::vector<uint8_t> good = encrypted(key, pattern(2500));  // chunks of 1016, 1016, 516
  std::string other_key = generated_key();
  auto swapped = good;
  // Exchanges the first two 1016-byte chunks; each still has a valid tag, but not under the nonce
  // for its new counter.
  std::swap_ranges(swapped.begin(), swapped.begin() + 1016, swapped.begin() + 1016);
  auto flip = [&](size_t at) {
    auto v = good;
    v[at] ^= 0x01;
    return v;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> ciphertext;
    std::string key;
    const char* error;
  };
  // Only the final chunk is sealed with the final flag. Any cut at a chunk boundary therefore
  // fails as the last chunk, because the chunk now at the end was sealed as non-final. An appended
  // byte makes the final chunk 517 bytes, which no longer authenticates.
  const Case cases[] = {
      {"first byte of chunk 0", flip(0), key, "decryption failure"},
      {"tag of chunk 0", flip(1015), key, "decryption failure"},
      {"middle of chunk 1", flip(1016 + 500), key, "decryption failure"},
      {"first byte of the final chunk", flip(2032), key, "decryption failure, last chunk"},
      {"last byte of the file", flip(good.size() - 1), key, "decryption failure, last chunk"},
      {"chunks 0 and 1 swapped", swapped, key, "decryption failure"},
      {"truncated after chunk 0", {good.begin(), good.begin() + 1016}, key, "decryption failure, last chunk"},
      {"truncated after chunk 1", {good.begin(), good.begin() + 2032}, key, "decryption failure, last chunk"},
      {"final chunk cut short", {good.begin(), good.end() - 1}, key, "decryption failure, last chunk"},
      {"a byte appended", [&] { auto v = good; v.push_back(0); return v; }(), key, "decryption failure, last chunk"},
      {"nothing after the magic", {}, key, "decryption failure, last chunk"},
      {"wrong key", good, other_key, "decryption failure"},
  };
  for (const Case& c : cases) {
    auto opened = decrypt_v1(c.key, c.ciphertext);
    ASSERT_FALSE(opened.ok()) << c.name;
    EXPECT_EQ(opened.error().chain(), c.error) << c.name;
  }
}

TEST(Encryption, WrongKeyOnASingleChunkFailsAsTheLastChunk) {
  const std::vector<uint8_t> one_chunk = encrypted(generated_key(), pattern(10));
  auto opened = decrypt_v1(generated_key(), one_chunk);
  ASSERT_FALSE(opened.ok());
  // With a single chunk, the first chunk to fail is the final one, so the message names the last
  // chunk even though the key is at fault.
  EXPECT_EQ(opened.error().message(), "decryption failure, last chunk");
}

TEST(Encryption, BadKeysFailBeforeAnyChunk) {
  VectorWriter out;
  Status sealed = encrypt_v1("c2hvcnQ", pattern(10), out);
  ASSERT_FALSE(sealed.ok());
  EXPECT_EQ(sealed.error().message(), "Key is too short");
  // The key error comes before any output is written.
  EXPECT_TRUE(out.bytes().empty());
  auto opened = decrypt_v1("not base64!", encrypted(generated_key(), pattern(10)));
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message(), "Key is not valid base64");
}

TEST(Encryption, DecryptingAFileReadsFromItsCurrentPosition) {
  const std::string key = generated_key();
  std::vector<uint8_t> plaintext = pattern(1500);
  std::vector<uint8_t> file = {'x', 'y', 'z'};
  std::vector<uint8_t> chunks = encrypted(key, plaintext);
  file.insert(file.end(), chunks.begin(), chunks.end());
  UniqueFd fd = testing::memory_file(file);
  ::lseek(fd.get(), 3, SEEK_SET);
  auto opened = decrypt_v1(key, fd.get());
  ASSERT_TRUE(opened.ok()) << opened.error().chain();
  EXPECT_EQ(opened.value(), plaintext);
}

}  // namespace
}  // namespace kelvorine
