// Drives the report-service client for the Python tests (tests/test_store.py), the way the job
// machinery will: credentials from the environment, a session, an optional upload of a given
// archive. Every log line of the session, at every level, and every outcome is printed to standard
// output as one JSON object per line, with CLOCK_MONOTONIC times so that the test can order them
// against the requests its report service saw.
//
//   kelvorine_store_driver SERVER [--watch-ms N] [--archive PATH --time-limit-ms N --report-key KEY]
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "store/credentials.hpp"
#include "store/job_session.hpp"
#include "store/report_upload.hpp"

namespace {

using nlohmann::json;
using kelvorine::JobSession;

double monotonic_seconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::mutex OUTPUT_MUTEX;  // one line at a time from the session's threads and the main thread

void emit(json event) {
  event["t"] = monotonic_seconds();
  std::lock_guard lock(OUTPUT_MUTEX);
  std::printf("%s\n", event.dump().c_str());
  std::fflush(stdout);
}

void log_everything(kelvorine::StoreLogLevel level, std::string_view message) {
  emit({{"log", level == kelvorine::StoreLogLevel::Error ? "error" : "debug"}, {"message", message}});
}

std::optional<std::string_view> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// Prints each new registration status until the registration is decided or `limit` has passed.
void watch_registration(const JobSession& session, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::string last;
  while (std::chrono::steady_clock::now() < end) {
    const kelvorine::JobRegistrationStatus status = session.registration_status();
    const std::string text = status.text();
    if (text != last) {
      emit({{"status", text}});
      last = text;
    }
    if (!std::holds_alternative<kelvorine::JobRegistrationStatus::Unregistered>(status.value())) break;
    // The session announces no changes; a short poll catches each status as it is set.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (std::optional<kelvorine::CreateJobResult> info = session.registration_info()) {
    emit({{"registration", {{"id", info->id.hyphenated()}, {"download_key", optional_text(info->download_key)}}}});
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SERVER [--watch-ms N] [--archive PATH --time-limit-ms N --report-key KEY]\n",
                 argv[0]);
    return 2;
  }
  std::string server = argv[1];
  std::optional<std::string> archive;
  std::string report_key;
  long watch_ms = 0;
  long time_limit_ms = 0;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    if (option == "--watch-ms") {
      watch_ms = std::atol(argv[i + 1]);
    } else if (option == "--archive") {
      archive = argv[i + 1];
    } else if (option == "--time-limit-ms") {
      time_limit_ms = std::atol(argv[i + 1]);
    } else if (option == "--report-key") {
      report_key = argv[i + 1];
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }

  auto credentials = kelvorine::Credentials::parse(environment(kelvorine::ACCESS_KEY_VARIABLE),
                                                   environment(kelvorine::ACCESS_SECRET_VARIABLE));
  std::optional<JobSession> session;
  if (!credentials) {
    emit({{"credentials_error", credentials.error().message()}});
  } else if (credentials.value()) {
    emit({{"credentials", {{"access_key", credentials.value()->access_key}}}});
    kelvorine::SessionHost host;
    host.log = log_everything;
    auto registered = JobSession::register_session(server, std::move(*credentials.value()), host);
    if (registered) {
      session = std::move(registered.value());
    } else {
      emit({{"session_error", registered.error().message()}});
    }
  }

  if (session && watch_ms > 0) watch_registration(*session, std::chrono::milliseconds(watch_ms));

  if (archive) {
    auto keys = kelvorine::upload_report_archive(session, *archive, std::chrono::milliseconds(time_limit_ms),
                                                 report_key);
    if (!keys) {
      emit({{"upload_error", keys.error().message()}});
    } else if (keys.value()) {
      emit({{"keys", {{"download_key", keys.value()->download_key},
                      {"decryption_key", keys.value()->decryption_key}}}});
    } else {
      emit({{"keys", nullptr}});
    }
  }
  emit({{"exit", 0}});
  return 0;
}
