/*
 * Runs a job's report-service session on threads the SessionHost starts. register_session launches
 * run_registration, which retries with exponential back-off and publishes its outcome only as a
 * status. upload launches run_upload and waits for its result through a OneShot channel. The
 * threads share a JobSessionInner held by shared_ptr, whose two statuses each have their own mutex
 * and whose finished flag is atomic.
 */
#include "store/job_session.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "store/api/register_job.hpp"
#include "store/api/upload_report.hpp"
#include "store/backoff.hpp"
#include "store/one_shot.hpp"

namespace kelvorine {

using namespace std::chrono_literals;

namespace {

constexpr const char* AUTHORIZATION_FAILURE_MESSAGE = "Make sure you're using the correct API key and secret.";
constexpr const char* UPLOAD_NOT_STARTED = "Not started, blocked on job registration.";
constexpr const char* UPLOAD_TRYING = "trying to upload";

// The upload waits this long, this many times, for a registration still under way.
constexpr auto REGISTRATION_WAIT_STEP = 50ms;
// Together at most 100 × 50 ms, about 5 s, of waiting for the registration outcome.
constexpr int REGISTRATION_WAIT_STEPS = 100;
// Five attempts with a 50 ms pause before each retry, so four pauses in all.
constexpr int UPLOAD_ATTEMPTS = 5;
constexpr auto UPLOAD_ATTEMPT_PAUSE = 50ms;
// Retries of the registration log an error line only once they have become slow.
constexpr auto QUIET_RETRY_INTERVAL = 500ms;

// Spelled out equal to the Settings defaults: 50 ms start, ±25 %, doubling, 30 s cap, no retry
// once 900 s have passed.
ExponentialBackoff::Settings registration_backoff() {
  return ExponentialBackoff::Settings{50ms, 0.25, 2.0, 30s, 900s};
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

// Shared by the job, the registration thread and the upload thread. Each status has its own mutex,
// held only to copy or replace the value; no thread holds both.
struct JobSessionInner {
  JobSessionInner(ServiceAccess access, SessionHost host) : access(std::move(access)), host(std::move(host)) {}

  mutable std::mutex upload_status_mutex;
  std::string upload_status = UPLOAD_NOT_STARTED;  // guarded by upload_status_mutex

  mutable std::mutex registration_status_mutex;
  JobRegistrationStatus registration_status;  // guarded by registration_status_mutex

  const ServiceAccess access;
  const SessionHost host;

  // Set once, by the upload thread after a successful upload; the registration loop stops on it.
  std::atomic<bool> finished{false};

  JobRegistrationStatus get_registration_status() const {
    std::lock_guard lock(registration_status_mutex);
    return registration_status;
  }
  void set_registration_status(JobRegistrationStatus status) {
    std::lock_guard lock(registration_status_mutex);
    registration_status = std::move(status);
  }
  std::string get_upload_status() const {
    std::lock_guard lock(upload_status_mutex);
    return upload_status;
  }
  void set_upload_status(std::string status) {
    std::lock_guard lock(upload_status_mutex);
    upload_status = std::move(status);
  }

  void log(StoreLogLevel level, const std::string& message) const { host.log(level, message); }
};

namespace {

// Ends on success, on a 401, on any other status below 500, when the back-off runs out, or when
// finished is seen. Failures without a status (connection, time-out, unusable body) and 5xx
// answers are retried.
void run_registration(const std::shared_ptr<JobSessionInner>& inner) {
  ExponentialBackoff backoff(registration_backoff());
  while (!inner->finished.load()) {
    HttpResult<CreateJobResult> result = register_job(inner->access);
    if (result) {
      inner->log(StoreLogLevel::Debug, "Registered the job with the report service (id: " +
                                           result.value().id.hyphenated() + ")");
      inner->set_registration_status(JobRegistrationStatus::Registered{std::move(result.value())});
      return;
    }
    const HttpError& error = result.error();
    if (error.status == 401) {
      inner->log(StoreLogLevel::Debug, "The report service refused the credentials: " + error.message);
      inner->set_registration_status(JobRegistrationStatus::AuthorizationFailure{AUTHORIZATION_FAILURE_MESSAGE});
      return;
    }
    // Set before deciding whether to retry, so the upload side sees the latest failure message.
    inner->set_registration_status(JobRegistrationStatus::Unregistered{error.message});
    if (error.status && *error.status < 500) {
      inner->log(StoreLogLevel::Debug, "Job registration failed, not retrying: " + error.message);
      return;
    }
    std::optional<ExponentialBackoff::Duration> interval = backoff.next_interval();
    if (!interval) {
      inner->log(StoreLogLevel::Debug, "Job registration failed, giving up: " + error.message);
      return;
    }
    // With these settings the current interval runs 50, 100, 200, 400, 800 ms, each spread by ±25
    // %. The first four waits stay below 500 ms and log at debug level; from the fifth (600–1000
    // ms) each failure logs an error line.
    if (*interval > QUIET_RETRY_INTERVAL) {
      inner->log(StoreLogLevel::Error, "=kelvorine= Failed to register with the server: " + error.message);
    } else {
      inner->log(StoreLogLevel::Debug, "Job registration failed, retrying: " + error.message);
    }
    // Nothing needs to wake this thread early: a finished session is noticed after the wait.
    std::this_thread::sleep_for(*interval);
  }
}

// The upload proper, on the upload thread: the download key, or the error's top-level message.
Result<std::optional<std::string>> run_upload(JobSessionInner& inner, const std::filesystem::path& archive) {
  // The registration thread leaves the status Unregistered after each failure, including its last.
  // A registration that gave up therefore still costs this loop its full 5 s before the error
  // below.
  JobRegistrationStatus status = inner.get_registration_status();
  for (int looks = 0; looks < REGISTRATION_WAIT_STEPS &&
                      std::holds_alternative<JobRegistrationStatus::Unregistered>(status.value());
       ++looks) {
    // The registration thread publishes its outcome only through the status, so we poll it.
    std::this_thread::sleep_for(REGISTRATION_WAIT_STEP);
    status = inner.get_registration_status();
  }
  if (const auto* unregistered = std::get_if<JobRegistrationStatus::Unregistered>(&status.value())) {
    return Error("Registration failed: " + unregistered->message);
  }
  if (const auto* failure = std::get_if<JobRegistrationStatus::AuthorizationFailure>(&status.value())) {
    return Error("Failed to authenticate: " + failure->message);
  }
  const CreateJobResult& registration = *status.registered();

  inner.set_upload_status(UPLOAD_TRYING);
  for (int attempt = 1; attempt <= UPLOAD_ATTEMPTS; ++attempt) {
    if (attempt > 1) std::this_thread::sleep_for(UPLOAD_ATTEMPT_PAUSE);  // a short breather for the service
    std::unique_ptr<std::FILE, FileCloser> file;
    std::string failure;
    // The archive is opened only when the registration returned a download key; otherwise the file
    // stays null and upload_report sends an empty body. Each attempt opens a fresh stream, and the
    // e in rbe is glibc's close-on-exec flag.
    if (registration.download_key) {
      file.reset(std::fopen(archive.c_str(), "rbe"));
      if (!file) {
        failure = "Failed to open the report archive " + archive.string() + ": " +
                  std::system_category().message(errno);
      }
    }
    if (failure.empty()) {
      inner.log(StoreLogLevel::Debug, "Uploading the report of job " + registration.id.hyphenated() + " (attempt " +
                                          std::to_string(attempt) + (file ? ")" : ", no report body)"));
      HttpResult<Unit> uploaded = upload_report(inner.access, registration.id, file.get());
      if (uploaded) {
        // finished is set only here, after a 2xx answer; JobSession::finished and the registration
        // loop read it.
        inner.finished.store(true);
        inner.log(StoreLogLevel::Debug, "Uploaded the report of job " + registration.id.hyphenated());
        return registration.download_key;
      }
      failure = uploaded.error().message;
    }
    // Each failed attempt replaces the upload status, so the final error quotes the last attempt's
    // message.
    inner.log(StoreLogLevel::Error, "=kelvorine= Failed to finish the job: " + failure);
    inner.set_upload_status(std::move(failure));
  }
  return Error("Failed to finish the job: " + inner.get_upload_status());
}

}  // namespace

// The address is checked before any thread starts, so a refused address fails here at once. The
// lambda's copy of inner keeps the shared state alive for the registration thread.
Result<JobSession> JobSession::register_session(std::string server, Credentials credentials, SessionHost host) {
  if (Status address = check_service_address(server); !address) return address.error();
  auto inner = std::make_shared<JobSessionInner>(
      ServiceAccess{std::move(server), std::move(credentials), CertificateTrust::from_environment()}, std::move(host));
  inner->log(StoreLogLevel::Debug, "Registering the job with the report service at " + inner->access.server);
  if (!inner->host.start_thread([inner] { run_registration(inner); })) {
    return Error("Failed to start the report-service registration thread");
  }
  return JobSession(std::move(inner));
}

std::optional<CreateJobResult> JobSession::registration_info() const {
  JobRegistrationStatus status = inner_->get_registration_status();
  if (const CreateJobResult* registered = status.registered()) return *registered;
  return std::nullopt;
}

JobRegistrationStatus JobSession::registration_status() const { return inner_->get_registration_status(); }
std::string JobSession::upload_status() const { return inner_->get_upload_status(); }
bool JobSession::finished() const { return inner_->finished.load(); }

Result<std::optional<std::string>> JobSession::upload(const std::filesystem::path& archive,
                                                      std::chrono::nanoseconds time_limit) const {
  using Outcome = Result<std::optional<std::string>>;
  // The thread's lambda holds its own copies of inner and archive, so it does not rely on this
  // call's locals for them after a time-out.
  OneShot<Outcome> result;
  const bool started = inner_->host.start_thread(
      [inner = inner_, archive, sender = std::make_shared<OneShot<Outcome>::Sender>(result.sender())]() mutable {
        Outcome outcome = run_upload(*inner, archive);
        std::move(*sender).send(std::move(outcome));
      });
  // A thread that did not start is one that ended without sending: the wait below ends at once.
  std::optional<Outcome> received = started ? result.receive_for(time_limit) : std::nullopt;

  // Read after the wait, so the statuses describe the moment the result arrived or the limit
  // passed; every error message ends with both.
  const std::string statuses = "Registration status:\n" + inner_->get_registration_status().text() +
                               "\n\nUpload status:\n" + inner_->get_upload_status();
  if (!received) return Error("Upload timed out.\n" + statuses);
  if (!received->ok()) return Error("Error:\n" + received->error().message() + "\n\n.\n" + statuses);
  return std::move(received->value());
}

}  // namespace kelvorine
