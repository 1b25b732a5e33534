/*
 * Checks the text form of combo keys. It covers keys from the generator, decoding texts of several
 * lengths back into a 32-byte key and a 7-byte nonce prefix, and refusing text that is not
 * standard base64. The helpers build inputs with libsodium's own encoder, so the expected bytes
 * are known, and strip the padding to get the unpadded form the generator uses.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <set>

#include "archive/combo_key.hpp"

namespace kelvorine {
namespace {

std::string base64_of(const std::vector<uint8_t>& bytes) {
  // The encoded length counts a terminating zero byte, which libsodium writes; resizing to strlen
  // drops it.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::vector<uint8_t> counting_bytes(size_t n) {
  std::vector<uint8_t> v(n);
  // Bytes wrap modulo 256: i = 40 gives 281, stored as 25.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 1);
  return v;
}

std::string without_padding(std::string s) {
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

TEST(ComboKey, GeneratedKeysAre52CharactersOfUnpaddedBase64AndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto key = generate_combo_key();
    ASSERT_TRUE(key.ok());
    // 39 bytes are 13 groups of 3 bytes, so 13 × 4 = 52 characters with no padding.
    EXPECT_EQ(key.value().size(), 52u);
    EXPECT_EQ(key.value().find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
              std::string::npos);
    ASSERT_TRUE(decode_combo_key(key.value()).ok());
    seen.insert(key.value());
  }
  // All 20 keys must be distinct.
  EXPECT_EQ(seen.size(), 20u);
}

TEST(ComboKey, DecodingByLength) {
  struct Case {
    size_t bytes;
    bool padded;
    const char* error;  // nullptr: decodes
  };
  const Case cases[] = {
      {39, false, nullptr},            // the generated form: 52 characters
      {45, false, nullptr},            // longer keys use their first 39 bytes
      {40, false, nullptr},            // unpadded text whose length is not a multiple of 4
      {40, true, nullptr},             // the same with padding
      {38, false, "Key is too short"},
      {0, false, "Key is too short"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = counting_bytes(c.bytes);
    // 40 bytes are 13 full groups plus one byte, so they encode to 54 characters bare or 56 with
    // "=="; both forms must decode.
    std::string text = c.padded ? base64_of(bytes) : without_padding(base64_of(bytes));
    auto decoded = decode_combo_key(text);
    SCOPED_TRACE(text);
    if (c.error != nullptr) {
      ASSERT_FALSE(decoded.ok());
      EXPECT_EQ(decoded.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    // The key is the first 32 decoded bytes and the nonce prefix the bytes after them; in the
    // 45-byte case the bytes past those are ignored.
    EXPECT_TRUE(std::equal(decoded.value().key.begin(), decoded.value().key.end(), bytes.begin()));
    EXPECT_TRUE(std::equal(decoded.value().nonce_prefix.begin(), decoded.value().nonce_prefix.end(), bytes.begin() + 32));
  }
}

TEST(ComboKey, TextsThatAreNotStandardBase64AreRejected) {
  // Each text below differs from a valid 52-character key by one changed or added character, so
  // that character alone causes the refusal; whitespace is not skipped.
  const std::string valid = without_padding(base64_of(counting_bytes(39)));
  const std::string texts[] = {
      valid.substr(0, 51) + "!",            // outside the alphabet
      valid.substr(0, 51) + "-",            // URL-safe alphabet
      valid + "\n",                         // trailing newline
      " " + valid,                          // leading space
      valid + "A",                          // 53 characters: a 6-bit remainder
  };
  for (const std::string& text : texts) {
    auto decoded = decode_combo_key(text);
    ASSERT_FALSE(decoded.ok()) << text;
    // Every fault gives this same message.
    EXPECT_EQ(decoded.error().message(), "Key is not valid base64") << text;
  }
}

}  // namespace
}  // namespace kelvorine
