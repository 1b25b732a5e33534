/*
 * Registers a job by POSTing no body to server + "/v1/jobs/create" and parsing the 2xx body as a
 * CreateJobResult. A parse failure becomes a status-less HttpError, which callers treat like a
 * connection failure.
 */
#include "store/api/register_job.hpp"

namespace kelvorine {

HttpResult<CreateJobResult> register_job(const ServiceAccess& access) {
  HttpResult<std::string> body = post(access, PostRequest{access.server + "/v1/jobs/create", REGISTER_CONNECT_LIMIT,
                                                          REGISTER_WHOLE_LIMIT, nullptr});
  if (!body) return body.error();
  Result<CreateJobResult> result = CreateJobResult::from_json(body.value());
  if (!result) return HttpError{std::nullopt, result.error().chain()};
  return std::move(result.value());
}

}  // namespace kelvorine
