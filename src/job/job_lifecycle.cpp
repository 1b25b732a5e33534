#include "job/job_lifecycle.hpp"

#include <chrono>
#include <cstdlib>

#include "core/configuration.hpp"
#include "job/report_store_link.hpp"
#include "core/logging.hpp"
#include "state_thread/send_to_state_thread.hpp"
#include "core/thread_state.hpp"
#include "core/detached_thread.hpp"
#include "state_thread/resident_measurer.hpp"

namespace kelvorine {

constinit ProcessLazy<JobSlot> JOB_SLOT;

namespace {

constexpr auto WAIT_STEP = std::chrono::milliseconds(10);
// Just over 300 s for a report, about 10 s for a memory query.
constexpr uint32_t DUMP_WAIT_STEPS = 30'001;
constexpr uint32_t STATUS_WAIT_STEPS = 1'001;

// Waits for the memory state thread's answer in steps, giving up when the answer can no longer
// come (the reply channel or the state thread's channel is gone; the latter aborts profiling) or
// after `max_steps` steps that timed out.
template <typename T>
std::optional<T> wait_for_state_thread(ChannelReceiver<T>& reply, uint32_t max_steps) {
  for (uint32_t timed_out = 0; timed_out < max_steps; ++timed_out) {
    if (UPDATE_STATE->is_disconnected()) {
      UPDATE_STATE->abort_profiling();
      return std::nullopt;
    }
    if (std::optional<T> answer = reply.recv_for(WAIT_STEP)) return answer;
    if (reply.is_disconnected()) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string_view> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

// The variables that hold the report-service credentials.
constexpr const char* ACCESS_KEY_VARIABLE = "KELVORINE_ACCESS_KEY";
constexpr const char* ACCESS_SECRET_VARIABLE = "KELVORINE_ACCESS_SECRET";

// The job's report-service session when credentials are configured: the report store module is
// loaded and registration starts in the background at once. Malformed credentials or an address
// that may not carry them are reported in one line (never quoting a value) and the job runs
// without a session. Without credentials nothing is loaded.
std::shared_ptr<ReportServiceSession> start_session(const std::string& server) {
  std::optional<std::string_view> access_key = environment(ACCESS_KEY_VARIABLE);
  std::optional<std::string_view> access_secret = environment(ACCESS_SECRET_VARIABLE);
  if (!access_key || !access_secret) return nullptr;
  auto session = ReportServiceSession::start(server, std::string(*access_key), std::string(*access_secret));
  if (session) return std::move(session).value();
  if (session.error().bad_credentials)
    log_error("kelvorine::job", session.error().error.chain() + "; the job runs without uploading its report");
  else
    log_error("kelvorine::job", "Failed to register session: " + session.error().error.message());
  return nullptr;
}

// The report key of a job with a session: it encrypts the uploaded archive and is shown to the
// user as the decryption key. A job without a session needs none (its report stays local).
std::string new_report_key(const ReportServiceSession& session) {
  Result<std::string> key = session.generate_key();
  if (key) return std::move(key).value();
  // Without a key the report cannot be encrypted; storing it then fails with a clear message.
  log_error("kelvorine::job", "Failed to generate the report key: " + key.error().chain());
  return std::string();
}

}  // namespace

Status start_job(std::optional<std::string> job_id, std::optional<std::string> output_path) {
  NoTracking guard;
  {
    std::lock_guard<std::mutex> lock(JOB_SLOT->mutex);
    if (JOB_SLOT->job) return Error("Can't start a job if a job is already running");
  }
  if (CONFIGURATION->is_child()) return Error("Can't a start a job in a child process");
  std::string server = std::get<ParentProcess>(CONFIGURATION->mode).server;

  // The memory tracker starts afresh. A failed send aborts profiling; the job still starts.
  UPDATE_STATE->try_send(ResetCommand{});
  std::shared_ptr<ReportServiceSession> session = start_session(server);

  auto job = std::make_unique<CurrentJob>();
  job->session = std::move(session);
  job->start_time = std::chrono::system_clock::now();
  job->job_id = std::move(job_id);
  job->output_path = std::move(output_path);
  job->performance_tracker = PerformanceTracker::start();
  if (job->session) job->combo_key = new_report_key(*job->session);

  // Two concurrent starts can both pass the check above; the later store replaces the earlier job,
  // whose tracker stops sampling when it is dropped (after the lock).
  std::unique_ptr<CurrentJob> replaced;
  std::lock_guard<std::mutex> lock(JOB_SLOT->mutex);
  replaced = std::exchange(JOB_SLOT->job, std::move(job));
  return ok_status();
}

void finish_job() {
  NoTracking guard;
  std::unique_ptr<CurrentJob> job;
  {
    std::lock_guard<std::mutex> lock(JOB_SLOT->mutex);
    job = std::move(JOB_SLOT->job);
    if (job) ++JOB_SLOT->finishing;
  }
  if (!job) return;
  // Whoever waits for this report (a terminating signal's handler thread) learns on every way out
  // that it is done.
  struct FinishingMark {
    ~FinishingMark() {
      {
        std::lock_guard<std::mutex> lock(JOB_SLOT->mutex);
        --JOB_SLOT->finishing;
      }
      JOB_SLOT->finished.notify_all();
    }
  } finishing_mark;

  job->performance_tracker->request_stop();
  job->performance_tracker->join();
  // The last figures of this process's reservations, measured since the last tick, go before the
  // dump (this thread sends both, so they arrive in that order).
  measure_reservations();

  const Configuration& config = CONFIGURATION.get();
  if (config.is_child() || !std::get<ParentProcess>(config.mode).report) return;

  auto [done, reply] = make_channel<Unit>();
  bool report_has_receiver = job->report_has_receiver();
  if (!UPDATE_STATE->try_send(
          DumpCommand{std::move(done), std::shared_ptr<CurrentJob>(std::move(job)), report_has_receiver}))
    return;
  wait_for_state_thread(reply, DUMP_WAIT_STEPS);
}

void wait_for_finishing_jobs() {
  NoTracking guard;
  std::unique_lock<std::mutex> lock(JOB_SLOT->mutex);
  JOB_SLOT->finished.wait(lock, [] { return JOB_SLOT->finishing == 0; });
}

void set_job_id(std::string job_id) {
  NoTracking guard;
  std::lock_guard<std::mutex> lock(JOB_SLOT->mutex);
  if (JOB_SLOT->job) JOB_SLOT->job->job_id = std::move(job_id);
}

void set_output_path(std::optional<std::string> output_path) {
  NoTracking guard;
  std::lock_guard<std::mutex> lock(JOB_SLOT->mutex);
  if (JOB_SLOT->job) JOB_SLOT->job->output_path = std::move(output_path);
}

JobStatus job_status() {
  NoTracking guard;
  JobStatus status;
  std::lock_guard<std::mutex> lock(JOB_SLOT->mutex);
  const CurrentJob* job = JOB_SLOT->job.get();
  if (job == nullptr) return status;
  status.in_job = true;
  status.id = job->job_id.value_or("Not set");

  // Without a running sender nothing is sent, the reply channel disconnects and the peak reads 0.
  auto [reply_sender, reply] = make_channel<AllocatedMemory>();
  if (UPDATE_STATE->try_send(GetCurrentAllocatedMemoryCommand{std::move(reply_sender)})) {
    if (auto memory = wait_for_state_thread(reply, STATUS_WAIT_STEPS))
      status.peak_memory_kb = memory->peak_allocated_bytes >> 10;
  }
  // The keys exist once the report service has registered the job with a download key (without
  // one nothing is uploaded, so there is nothing to decrypt either).
  if (job->session) {
    if (auto download_key = job->session->registered_download_key()) {
      status.download_key = *download_key;
      status.decryption_key = job->combo_key;
    }
  }
  return status;
}

}  // namespace kelvorine
