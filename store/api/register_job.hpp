// The job-creation call: POST {server}/v1/jobs/create, no body.
#pragma once

#include <chrono>

#include "store/api/http_client.hpp"
#include "store/registration_status.hpp"

namespace kelvorine {

inline constexpr std::chrono::milliseconds REGISTER_CONNECT_LIMIT = std::chrono::seconds(10);
inline constexpr std::chrono::milliseconds REGISTER_WHOLE_LIMIT = std::chrono::seconds(30);

// A 2xx answer whose body is a CreateJobResult, or an error.
HttpResult<CreateJobResult> register_job(const ServiceAccess& access);

}  // namespace kelvorine
