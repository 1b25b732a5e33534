/*
 * Covers two parsers behind the report-service credentials. Uuid::parse accepts hyphenated,
 * simple, braced and urn forms in either case, and always writes them back as lower-case
 * hyphenated text. Credentials::parse takes optional key and secret values. It yields no
 * credentials unless both are present, and it normalizes the secret to padded URL-safe base64.
 * Malformed values give errors that name the environment variable but never repeat its value, so a
 * secret pasted into the wrong variable does not end up in a message.
 */
#include "store/credentials.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "store/uuid.hpp"

namespace kelvorine {
namespace {

constexpr const char* HYPHENATED = "67e55044-10b1-426f-9247-bb680e5fe0c8";

struct UuidCase {
  const char* name;
  const char* text;
  bool valid;
};

class UuidParseTest : public testing::TestWithParam<UuidCase> {};

TEST_P(UuidParseTest, ReadsTheUsualFormsAndWritesLowerCaseHyphenated) {
  const UuidCase& c = GetParam();
  // Every valid form below must come back as the same canonical text, so case, braces, urn prefix
  // and hyphens are all dropped or restored.
  std::optional<Uuid> uuid = Uuid::parse(c.text);
  ASSERT_EQ(uuid.has_value(), c.valid);
  if (c.valid) {
    // The upper-case input coming back lower-case shows that output never keeps the input's case.
    EXPECT_EQ(uuid->hyphenated(), HYPHENATED);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, UuidParseTest,
    testing::Values(UuidCase{"hyphenated", "67e55044-10b1-426f-9247-bb680e5fe0c8", true},
                    UuidCase{"upper_case", "67E55044-10B1-426F-9247-BB680E5FE0C8", true},
                    UuidCase{"simple", "67e5504410b1426f9247bb680e5fe0c8", true},
                    UuidCase{"braced", "{67e55044-10b1-426f-9247-bb680e5fe0c8}", true},
                    UuidCase{"urn", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", true},
                    UuidCase{"empty", "", false},
                    UuidCase{"too_short", "67e55044-10b1-426f-9247-bb680e5fe0c", false},
                    UuidCase{"too_long", "67e5504410b1426f9247bb680e5fe0c80", false},
                    UuidCase{"hyphen_misplaced", "67e5504-410b1-426f-9247-bb680e5fe0c8", false},
                    UuidCase{"not_hex", "67e55044-10b1-426f-9247-bb680e5fe0cg", false},
                    UuidCase{"unclosed_brace", "{67e55044-10b1-426f-9247-bb680e5fe0c8", false},
                    UuidCase{"spaces", " 67e55044-10b1-426f-9247-bb680e5fe0c8", false}),
    [](const testing::TestParamInfo<UuidCase>& info) { return info.param.name; });

struct SecretCase {
  const char* name;
  const char* given;
  const char* sent;  // nullptr: malformed
};

class SecretTest : public testing::TestWithParam<SecretCase> {};

TEST_P(SecretTest, IsSentAsPaddedUrlSafeBase64) {
  const SecretCase& c = GetParam();
  // The key is always valid here, so any failure comes from the secret alone.
  auto parsed = Credentials::parse(HYPHENATED, c.given);
  if (c.sent == nullptr) {
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message(),
              "Invalid report-service credentials: KELVORINE_ACCESS_SECRET is not URL-safe base64 text");
    return;
  }
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  ASSERT_TRUE(parsed.value().has_value());
  EXPECT_EQ(parsed.value()->access_key, HYPHENATED);
  EXPECT_EQ(parsed.value()->access_secret, c.sent);
}

// "-_8" is three characters, so one pad makes a group of four; "YQ" needs two. "YQ=" has the wrong
// pad count for a two-character group, a lone "Y" cannot encode a whole byte, "+/" belong to the
// standard alphabet rather than the URL-safe one, and an empty secret is refused.
INSTANTIATE_TEST_SUITE_P(
    Forms, SecretTest,
    testing::Values(SecretCase{"unpadded", "-_8", "-_8="}, SecretCase{"padded", "-_8=", "-_8="},
                    SecretCase{"whole_groups", "c2VjcmV0", "c2VjcmV0"},
                    SecretCase{"two_pad_characters", "YQ", "YQ=="}, SecretCase{"empty", "", nullptr},
                    SecretCase{"standard_alphabet", "+/8=", nullptr}, SecretCase{"wrong_padding", "YQ=", nullptr},
                    SecretCase{"stray_character", "c2Vj cmV0", nullptr},
                    SecretCase{"single_character", "Y", nullptr}),
    [](const testing::TestParamInfo<SecretCase>& info) { return info.param.name; });

TEST(CredentialsTest, WithoutBothVariablesThereAreNone) {
  // Each pair lacks at least one value; parsing still succeeds but yields an empty optional rather
  // than an error.
  for (auto [key, secret] : {std::pair<std::optional<std::string_view>, std::optional<std::string_view>>{
                                 std::nullopt, "c2VjcmV0"},
                             {HYPHENATED, std::nullopt},
                             {std::nullopt, std::nullopt}}) {
    auto parsed = Credentials::parse(key, secret);
    ASSERT_TRUE(parsed.ok());
    EXPECT_FALSE(parsed.value().has_value());
  }
}

TEST(CredentialsTest, MalformedValuesAreNamedButNeverQuoted) {
  const std::string bad_key = "not-a-uuid-but-a-secret-ish-value";
  const std::string bad_secret = "s3cr3t!with*stars";
  // With only the key malformed, the message names just KELVORINE_ACCESS_KEY.
  auto key_only = Credentials::parse(bad_key, "c2VjcmV0");
  ASSERT_FALSE(key_only.ok());
  EXPECT_EQ(key_only.error().message(), "Invalid report-service credentials: KELVORINE_ACCESS_KEY is not a UUID");

  auto both = Credentials::parse(bad_key, bad_secret);
  ASSERT_FALSE(both.ok());
  // chain() is searched instead of message() so that both variable names are found, whichever
  // error in the chain carries them.
  const std::string message = both.error().chain();
  EXPECT_NE(message.find("KELVORINE_ACCESS_KEY"), std::string::npos);
  EXPECT_NE(message.find("KELVORINE_ACCESS_SECRET"), std::string::npos);
  // Neither raw value may appear anywhere in the chained text.
  EXPECT_EQ(message.find(bad_key), std::string::npos);
  EXPECT_EQ(message.find(bad_secret), std::string::npos);
}

}  // namespace
}  // namespace kelvorine
