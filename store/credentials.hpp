// Report-service credentials in the form in which they are sent. The access key is a UUID, sent as
// lower-case hyphenated text; the access secret is URL-safe base64, sent re-encoded with padding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelvorine {

inline constexpr const char* ACCESS_KEY_VARIABLE = "KELVORINE_ACCESS_KEY";
inline constexpr const char* ACCESS_SECRET_VARIABLE = "KELVORINE_ACCESS_SECRET";

struct Credentials {
  std::string access_key;     // 36 characters
  std::string access_secret;  // padded URL-safe base64

  // Builds the sent forms from the values of KELVORINE_ACCESS_KEY and KELVORINE_ACCESS_SECRET.
  // Returns nothing when either is absent (the job then has no session). A value that cannot be
  // sent in its form is an error that names the variable; the error never quotes the value.
  static Result<std::optional<Credentials>> parse(std::optional<std::string_view> access_key,
                                                  std::optional<std::string_view> access_secret);
};

}  // namespace kelvorine
