#include "job/job_lifecycle.hpp"

#include <chrono>
#include <cstdlib>

#include "core/configuration.hpp"
#include "job/report_key.hpp"
#include "core/logging.hpp"
#include "store/credentials.hpp"
#include "store/job_session.hpp"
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

// The session's threads are the system's own (untracked, signals blocked); its lines go to our
// logger under kelvorine::store.
SessionHost extension_session_host() {
  SessionHost host;
  host.start_thread = [](std::function<void()> body) {
    return start_detached_thread([body = std::move(body)] {
      try {
        body();
      } catch (...) {
        // A failed session thread ends quietly; its job goes on without it.
      }
    });
  };
  host.log = [](StoreLogLevel level, std::string_view message) {
    if (level == StoreLogLevel::Error) log_error(STORE_LOG_TARGET, message);
    else log_debug(STORE_LOG_TARGET, message);
  };
  return host;
}

// The job's report-service session when credentials are configured: registration starts in the
// background at once. Malformed credentials or an address that may not carry them are reported in
// one line (never quoting a value) and the job runs without a session.
std::shared_ptr<JobSession> start_session(std::string server) {
  auto credentials = Credentials::parse(environment(ACCESS_KEY_VARIABLE), environment(ACCESS_SECRET_VARIABLE));
  if (!credentials) {
    log_error("kelvorine::job", credentials.error().chain() + "; the job runs without uploading its report");
    return nullptr;
  }
  if (!credentials.value()) return nullptr;
  auto session = JobSession::register_session(std::move(server), std::move(*credentials.value()),
                                              extension_session_host());
  if (!session) {
    log_error("kelvorine::job", "Failed to register session: " + session.error().message());
    return nullptr;
  }
  return std::make_shared<JobSession>(std::move(session).value());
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
  std::shared_ptr<JobSession> session = start_session(std::move(server));

  auto job = std::make_unique<CurrentJob>();
  job->session = std::move(session);
  job->start_time = std::chrono::system_clock::now();
  job->job_id = std::move(job_id);
  job->output_path = std::move(output_path);
  job->performance_tracker = PerformanceTracker::start();
  job->combo_key = new_report_key();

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
    if (auto registration = job->session->registration_info(); registration && registration->download_key) {
      status.download_key = *registration->download_key;
      status.decryption_key = job->combo_key;
    }
  }
  return status;
}

}  // namespace kelvorine
