// The report upload call: POST {server}/v1/jobs/{job id}/report with the archive as the body.
#pragma once

#include <chrono>
#include <cstdio>

#include "store/api/http_client.hpp"
#include "store/uuid.hpp"

namespace kelvorine {

inline constexpr std::chrono::milliseconds UPLOAD_CONNECT_LIMIT = std::chrono::seconds(10);
inline constexpr std::chrono::milliseconds UPLOAD_WHOLE_LIMIT = std::chrono::seconds(600);

// Sends `archive` from its start, or an empty body when it is null. Succeeds on a 2xx answer whose
// body is JSON null or a JSON string (the value itself is not used).
HttpResult<Unit> upload_report(const ServiceAccess& access, const Uuid& job_id, std::FILE* archive);

}  // namespace kelvorine
