/*
 * Uploads a job's report archive: rewinds the file, POSTs it to the job's report path, and accepts
 * a 2xx answer only when its body parses as JSON null or a string.
 */
#include "store/api/upload_report.hpp"

#include <nlohmann/json.hpp>

namespace kelvorine {

HttpResult<Unit> upload_report(const ServiceAccess& access, const Uuid& job_id, std::FILE* archive) {
  if (archive != nullptr && std::fseek(archive, 0, SEEK_SET) != 0) {
    return HttpError{std::nullopt, "Failed to rewind the report archive"};
  }
  const std::string url = access.server + "/v1/jobs/" + job_id.hyphenated() + "/report";
  HttpResult<std::string> body = post(access, PostRequest{url, UPLOAD_CONNECT_LIMIT, UPLOAD_WHOLE_LIMIT, archive});
  if (!body) return body.error();
  // Without exceptions, malformed JSON, including an empty body, yields a discarded value, which
  // is refused like a wrong type.
  const nlohmann::json answer = nlohmann::json::parse(body.value(), nullptr, /*allow_exceptions=*/false);
  if (answer.is_discarded() || !(answer.is_null() || answer.is_string())) {
    return HttpError{std::nullopt, "Invalid upload response from " + url + ": expected JSON null or a string"};
  }
  return Unit{};
}

}  // namespace kelvorine
