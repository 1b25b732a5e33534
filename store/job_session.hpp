// A job's session with the report service: registered in the background when the job starts,
// used to upload the job's report archive when it ends. Copies share one session.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "store/credentials.hpp"
#include "store/registration_status.hpp"
#include "store/session_host.hpp"

namespace kelvorine {

struct JobSessionInner;

class JobSession {
 public:
  // Starts the background registration with the service at `server` (a base address; paths are
  // appended to it as text) and returns at once. Fails only when the address may not carry the
  // credentials (plain HTTP to anything but a loopback address) or the registration thread cannot
  // start. The certificate authorities to trust are read from the environment now, on the
  // calling thread (see CertificateTrust). `host.log` is called from the session's own threads.
  static Result<JobSession> register_session(std::string server, Credentials credentials, SessionHost host = {});

  // The service's answer once the job is registered; nothing before that or after a failure.
  std::optional<CreateJobResult> registration_info() const;

  // Uploads the archive at `archive` and returns the download key (nothing when the registration
  // carried none: then no archive bytes are sent). Waits at most `time_limit`; the upload thread
  // may go on after a time-out. The error texts hold the registration and upload statuses.
  Result<std::optional<std::string>> upload(const std::filesystem::path& archive,
                                            std::chrono::nanoseconds time_limit) const;

  JobRegistrationStatus registration_status() const;
  std::string upload_status() const;
  bool finished() const;

 private:
  explicit JobSession(std::shared_ptr<JobSessionInner> inner) : inner_(std::move(inner)) {}

  std::shared_ptr<JobSessionInner> inner_;
};

}  // namespace kelvorine
