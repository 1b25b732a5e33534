// What the report service answered to a job's registration, and the registration's state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "store/uuid.hpp"

namespace kelvorine {

// The job-creation answer: a JSON object {"id": UUID text, "download_key": text or null or
// absent}, other keys ignored; or a JSON array of the same values in that order.
struct CreateJobResult {
  Uuid id;
  std::optional<std::string> download_key;

  // Parse errors describe the shape only; they never quote the body (it may carry the key).
  static Result<CreateJobResult> from_json(std::string_view body);

  bool operator==(const CreateJobResult&) const = default;
};

class JobRegistrationStatus {
 public:
  struct Unregistered {
    std::string message;
  };
  struct Registered {
    CreateJobResult result;
  };
  struct AuthorizationFailure {
    std::string message;
  };
  using Variant = std::variant<Unregistered, Registered, AuthorizationFailure>;

  JobRegistrationStatus() : value_(Unregistered{}) {}
  JobRegistrationStatus(Unregistered status) : value_(std::move(status)) {}
  JobRegistrationStatus(Registered status) : value_(std::move(status)) {}
  JobRegistrationStatus(AuthorizationFailure status) : value_(std::move(status)) {}

  const Variant& value() const { return value_; }
  const CreateJobResult* registered() const;

  // "unregistered (message)", "registered (id: UUID)" or "authorization failure (message)".
  std::string text() const;

 private:
  Variant value_;
};

}  // namespace kelvorine
