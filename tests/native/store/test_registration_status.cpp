/*
 * Tests how a job-creation response is read, and how a registration status renders as text.
 * CreateJobResult::from_json accepts either an object with an `id` and an optional `download_key`,
 * or an array of the id and an optional key. Any other shape gives an error naming the cause
 * without quoting the body. The status text is its state name followed by detail in parentheses.
 */
#include "store/registration_status.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kelvorine {
namespace {

constexpr const char* ID = "67e55044-10b1-426f-9247-bb680e5fe0c8";

struct AnswerCase {
  const char* name;
  const char* body;
  std::optional<std::string> download_key;  // when the answer is valid
  const char* error = nullptr;              // the cause, when it is not
};

class CreateJobAnswerTest : public testing::TestWithParam<AnswerCase> {};

TEST_P(CreateJobAnswerTest, ParsesObjectsAndArraysWithoutQuotingTheBody) {
  const AnswerCase& c = GetParam();
  Result<CreateJobResult> result = CreateJobResult::from_json(c.body);
  if (c.error != nullptr) {
    ASSERT_FALSE(result.ok());
    // The chain must be exactly the fixed prefix plus the case's cause, with nothing more
    // appended.
    EXPECT_EQ(result.error().chain(), std::string("Invalid job-creation response: ") + c.error);
    // Several bodies below contain "sekret"; it must never reach the error text.
    EXPECT_EQ(result.error().chain().find("sekret"), std::string::npos);
    return;
  }
  ASSERT_TRUE(result.ok()) << result.error().chain();
  EXPECT_EQ(result.value().id.hyphenated(), ID);
  EXPECT_EQ(result.value().download_key, c.download_key);
}

// Extra object keys are ignored and the id may be in any accepted UUID form. A null or absent key,
// or a one-element array, gives no download key. An array of three or more values, a non-string
// id, or a numeric key is refused.
INSTANTIATE_TEST_SUITE_P(
    Bodies, CreateJobAnswerTest,
    testing::Values(
        AnswerCase{"object", R"({"id": "67e55044-10b1-426f-9247-bb680e5fe0c8", "download_key": "dk"})", "dk"},
        AnswerCase{"object_extra_keys", R"({"download_key": "dk", "more": [1], "id": "67E5504410B1426F9247BB680E5FE0C8"})",
                   "dk"},
        AnswerCase{"null_key", R"({"id": "67e55044-10b1-426f-9247-bb680e5fe0c8", "download_key": null})", std::nullopt},
        AnswerCase{"absent_key", R"({"id": "67e55044-10b1-426f-9247-bb680e5fe0c8"})", std::nullopt},
        AnswerCase{"array", R"(["67e55044-10b1-426f-9247-bb680e5fe0c8", "dk"])", "dk"},
        AnswerCase{"array_id_only", R"(["67e55044-10b1-426f-9247-bb680e5fe0c8"])", std::nullopt},
        AnswerCase{"missing_id", R"({"download_key": "sekret"})", std::nullopt, "missing `id`"},
        AnswerCase{"id_not_uuid", R"({"id": "sekret", "download_key": "dk"})", std::nullopt, "`id` is not a UUID"},
        AnswerCase{"id_number", R"({"id": 7})", std::nullopt, "`id` is not a string"},
        AnswerCase{"key_number", R"({"id": "67e55044-10b1-426f-9247-bb680e5fe0c8", "download_key": 7})", std::nullopt,
                   "`download_key` is neither a string nor null"},
        AnswerCase{"empty_array", "[]", std::nullopt, "missing `id`"},
        AnswerCase{"long_array", R"(["67e55044-10b1-426f-9247-bb680e5fe0c8", "dk", 1])", std::nullopt,
                   "the array has more than two values"},
        AnswerCase{"not_json", R"({"id": "sekret")", std::nullopt, "the body is not JSON"},
        AnswerCase{"empty", "", std::nullopt, "the body is not JSON"},
        AnswerCase{"string", R"("sekret")", std::nullopt, "the body is neither a JSON object nor an array"}),
    [](const testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

TEST(JobRegistrationStatusTest, TextForms) {
  CreateJobResult registered{*Uuid::parse(ID), "dk"};
  // A default-constructed status is unregistered with an empty reason, hence the empty
  // parentheses.
  EXPECT_EQ(JobRegistrationStatus().text(), "unregistered ()");
  EXPECT_EQ(JobRegistrationStatus(JobRegistrationStatus::Unregistered{"HTTP status 503"}).text(),
            "unregistered (HTTP status 503)");
  // A registered status shows only the id in canonical form; the download key "dk" is left out of
  // the text.
  EXPECT_EQ(JobRegistrationStatus(JobRegistrationStatus::Registered{registered}).text(),
            std::string("registered (id: ") + ID + ")");
  EXPECT_EQ(JobRegistrationStatus(JobRegistrationStatus::AuthorizationFailure{"check the key"}).text(),
            "authorization failure (check the key)");
}

}  // namespace
}  // namespace kelvorine
