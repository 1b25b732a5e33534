/*
 * Validates the two credential values and rewrites them into the sent forms. The key goes through
 * Uuid parsing to its hyphenated text; the secret is decoded from URL-safe base64 and re-encoded
 * with padding.
 */
#include "store/credentials.hpp"

#include <sodium.h>

#include <vector>

#include "store/uuid.hpp"

namespace kelvorine {

namespace {

// The secret's bytes, from URL-safe base64 with or without its padding, or nothing.
std::optional<std::vector<unsigned char>> decode_url_safe_base64(std::string_view text) {
  // Any '=' selects padded decoding; text without one must then be valid unpadded base64.
  const int variant = text.find('=') == std::string_view::npos ? sodium_base64_VARIANT_URLSAFE_NO_PADDING
                                                                : sodium_base64_VARIANT_URLSAFE;
  // Every 4 characters give at most 3 bytes, plus 3 for an unpadded tail. For example, 22
  // characters get 5 × 3 + 3 = 18 bytes of room for the 16 they decode to.
  std::vector<unsigned char> bytes(text.size() / 4 * 3 + 3);
  size_t length = 0;
  const char* end = nullptr;
  // Requiring end to reach the text's end rejects any trailing characters the decoder stopped at.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end, variant) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

std::string encode_url_safe_base64(const std::vector<unsigned char>& bytes) {
  const int variant = sodium_base64_VARIANT_URLSAFE;
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), variant);
  text.pop_back();  // the terminating zero byte
  return text;
}

}  // namespace

Result<std::optional<Credentials>> Credentials::parse(std::optional<std::string_view> access_key,
                                                      std::optional<std::string_view> access_secret) {
  if (!access_key || !access_secret) return std::optional<Credentials>();

  std::optional<Uuid> key = Uuid::parse(*access_key);
  std::optional<std::vector<unsigned char>> secret = decode_url_safe_base64(*access_secret);
  // An empty secret, such as empty text, is treated as invalid.
  if (secret && secret->empty()) secret.reset();

  std::string problems;
  // Both problems are reported together, joined by "; ", naming the variables but never their
  // values.
  if (!key) problems = std::string(ACCESS_KEY_VARIABLE) + " is not a UUID";
  if (!secret) {
    if (!problems.empty()) problems += "; ";
    problems += std::string(ACCESS_SECRET_VARIABLE) + " is not URL-safe base64 text";
  }
  if (!problems.empty()) return Error("Invalid report-service credentials: " + problems);

  return std::optional<Credentials>(Credentials{key->hyphenated(), encode_url_safe_base64(*secret)});
}

}  // namespace kelvorine
