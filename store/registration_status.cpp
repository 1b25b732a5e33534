/*
 * Reads the report service's job-creation answer into a CreateJobResult, and renders or unpacks a
 * JobRegistrationStatus. from_json accepts either a JSON object or a JSON array of at most two
 * values. Both shapes pass the id and download key through from_values as optional pointers, so
 * absent values are handled in one place. Any failure gets the same context prefix.
 */
#include "store/registration_status.hpp"

#include <nlohmann/json.hpp>

namespace kelvorine {

namespace {

using nlohmann::json;

// A JSON null and an absent key both give no download key. Only a string gives one, and any other
// type is an error.
Result<std::optional<std::string>> download_key_from(const json& value) {
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) return Error("`download_key` is neither a string nor null");
  return std::optional<std::string>(value.get<std::string>());
}

Result<Uuid> id_from(const json& value) {
  if (!value.is_string()) return Error("`id` is not a string");
  std::optional<Uuid> id = Uuid::parse(value.get_ref<const std::string&>());
  if (!id) return Error("`id` is not a UUID");
  return *id;
}

// A null pointer means the value was absent. A missing id is an error, but a missing download key
// is not.
Result<CreateJobResult> from_values(const json* id_value, const json* download_key_value) {
  if (id_value == nullptr) return Error("missing `id`");
  Result<Uuid> id = id_from(*id_value);
  if (!id) return id.error();
  std::optional<std::string> download_key;
  if (download_key_value != nullptr) {
    Result<std::optional<std::string>> key = download_key_from(*download_key_value);
    if (!key) return key.error();
    download_key = std::move(key.value());
  }
  return CreateJobResult{id.value(), std::move(download_key)};
}

}  // namespace

Result<CreateJobResult> CreateJobResult::from_json(std::string_view body) {
  // With exceptions off, bad JSON gives a discarded value instead of throwing.
  json document = json::parse(body, nullptr, /*allow_exceptions=*/false);
  // Starts as the not-JSON error so that the discarded branch only has to leave it alone.
  Result<CreateJobResult> result = Error("the body is not JSON");
  if (document.is_discarded()) {
    // keep the error above
  } else if (document.is_object()) {
    auto id = document.find("id");
    auto download_key = document.find("download_key");
    result = from_values(id == document.end() ? nullptr : &*id,
                         download_key == document.end() ? nullptr : &*download_key);
  } else if (document.is_array()) {
    if (document.size() > 2) {
      result = Error("the array has more than two values");
    } else {
      // [] gives "missing `id`", [id] gives no key, and [id, key] reads both.
      result = from_values(document.empty() ? nullptr : &document[0], document.size() < 2 ? nullptr : &document[1]);
    }
  } else {
    result = Error("the body is neither a JSON object nor an array");
  }
  if (!result) return result.error().context("Invalid job-creation response");
  return result;
}

// The pointer points into value_ and stays valid only while this status lives unchanged.
const CreateJobResult* JobRegistrationStatus::registered() const {
  const auto* registered = std::get_if<Registered>(&value_);
  return registered == nullptr ? nullptr : &registered->result;
}

std::string JobRegistrationStatus::text() const {
  // Each variant alternative needs an operator here, or std::visit below fails to compile.
  struct Text {
    std::string operator()(const Unregistered& s) const { return "unregistered (" + s.message + ")"; }
    std::string operator()(const Registered& s) const { return "registered (id: " + s.result.id.hyphenated() + ")"; }
    std::string operator()(const AuthorizationFailure& s) const {
      return "authorization failure (" + s.message + ")";
    }
  };
  return std::visit(Text{}, value_);
}

}  // namespace kelvorine
