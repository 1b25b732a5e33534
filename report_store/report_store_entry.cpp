// The report store module's C entry points over the archive (archive/) and the report-service
// client (store/). No C++ exception and no C++ object crosses the table: every call catches what
// it raises and hands back plain texts.
#include "report_store/report_store_entry.h"

#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "archive/archiver_v1.hpp"
#include "archive/combo_key.hpp"
#include "archive/file_io.hpp"
#include "base/export.hpp"
#include "store/credentials.hpp"
#include "store/job_session.hpp"
#include "store/session_host.hpp"

namespace kelvorine {
namespace {

// A null sink drops the text, so a caller may pass none. The text goes out as pointer and length,
// not NUL-terminated.
void put(KelvorineTextSink sink, void* context, std::string_view text) {
  if (sink != nullptr) sink(context, text.data(), text.size());
}

// Sends the error's whole cause chain and returns 1, so a body can fail in one expression.
int failed(KelvorineTextSink sink, void* context, const Error& error) {
  put(sink, context, error.chain());
  return 1;
}

// Every entry point runs its body here: an exception (out of memory, say) is an error text.
template <typename Body>
int guarded(KelvorineTextSink sink, void* context, Body&& body) {
  // The body's own return value is the result. An exception turns into 1 with its what() text, or
  // with a fixed text when it is not a std::exception.
  try {
    return body();
  } catch (const std::exception& e) {
    put(sink, context, e.what());
  } catch (...) {
    put(sink, context, "unexpected failure in the report store");
  }
  return 1;
}

void run_session_thread(void* argument) {
  // Takes back ownership of the function that session_host released for the host, so it is freed
  // when the body ends, whether normally or by exception.
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
  try {
    (*body)();
  } catch (...) {
    // A session's thread has nobody to report to; its waiters see it end without a result.
  }
}

SessionHost session_host(const KelvorineReportStoreHost* host) {
  SessionHost session;
  // With no host, the session gets a SessionHost with neither callback assigned.
  if (host == nullptr) return session;
  session.start_thread = [host](std::function<void()> body) {
    auto moved = std::make_unique<std::function<void()>>(std::move(body));
    // The body is released only once the host reports a started thread. If the thread does not
    // start, `moved` frees it here and the session sees false.
    if (host->start_thread(&run_session_thread, moved.get()) != 0) return false;
    (void)moved.release();
    return true;
  };
  // Error becomes the host's level 1, and every other level becomes 0.
  session.log = [host](StoreLogLevel level, std::string_view message) {
    host->log(level == StoreLogLevel::Error ? 1 : 0, message.data(), message.size());
  };
  return session;
}

int generate_key(KelvorineTextSink out, void* context) {
  return guarded(out, context, [&] {
    Result<std::string> key = generate_combo_key();
    if (!key) return failed(out, context, key.error());
    put(out, context, key.value());
    return 0;
  });
}

void* start_session(const char* server, size_t server_length, const char* access_key, size_t access_key_length,
                    const char* access_secret, size_t access_secret_length, const KelvorineReportStoreHost* host,
                    int* outcome, KelvorineTextSink error, void* context) {
  *outcome = KELVORINE_SESSION_NOT_STARTED;
  // Stays null unless registration succeeds. guarded's result is ignored because null, *outcome
  // and the error text already tell the caller what happened.
  JobSession* started = nullptr;
  guarded(error, context, [&] {
    auto credentials = Credentials::parse(std::string_view(access_key, access_key_length),
                                          std::string_view(access_secret, access_secret_length));
    // A parse error and a parse that yields nothing both count as bad credentials. Only the parse
    // error writes a text.
    if (!credentials || !credentials.value()) {
      *outcome = KELVORINE_SESSION_BAD_CREDENTIALS;
      return credentials ? 1 : failed(error, context, credentials.error());
    }
    auto session = JobSession::register_session(std::string(server, server_length), std::move(*credentials.value()),
                                                session_host(host));
    // Only the top message goes out, not the chain, and *outcome stays NOT_STARTED.
    if (!session) {
      put(error, context, session.error().message());
      return 1;
    }
    // The caller owns this JobSession and frees it with release_session.
    started = new JobSession(std::move(session).value());
    *outcome = KELVORINE_SESSION_STARTED;
    return 0;
  });
  return started;
}

int registered_download_key(void* session, KelvorineTextSink out, void* context) {
  try {
    auto registration = static_cast<JobSession*>(session)->registration_info();
    // Not registered yet, or registered without a download key, gives 0 and no text. An exception
    // also reads as 0.
    if (!registration || !registration->download_key) return 0;
    put(out, context, *registration->download_key);
    return 1;
  } catch (...) {
    return 0;
  }
}

int upload(void* session, const char* archive_path, int64_t time_limit_ns, int* has_download_key,
           KelvorineTextSink out, void* context) {
  *has_download_key = 0;
  return guarded(out, context, [&] {
    auto key = static_cast<JobSession*>(session)->upload(archive_path, std::chrono::nanoseconds(time_limit_ns));
    if (!key) return failed(out, context, key.error());
    // A successful upload may come back without a key. Then *has_download_key stays 0 and nothing
    // is written.
    if (key.value()) {
      *has_download_key = 1;
      put(out, context, *key.value());
    }
    return 0;
  });
}

// Deleting a null handle does nothing.
void release_session(void* session) { delete static_cast<JobSession*>(session); }

void* open_archive(int fd, const char* key, size_t key_length, KelvorineTextSink error, void* context) {
  // The descriptor is wrapped before anything can fail, since the header promises to take it over.
  UniqueFd file(fd);
  ArchiverV1* opened = nullptr;
  guarded(error, context, [&] {
    auto archiver = ArchiverV1::create(std::move(file), std::string(key, key_length));
    if (!archiver) return failed(error, context, archiver.error());
    // The archiver leaves its smart pointer here; release_archive deletes it.
    opened = archiver.value().release();
    return 0;
  });
  return opened;
}

int add_archive_file(void* archive, const char* path, size_t path_length, const char* contents,
                     size_t contents_length, KelvorineTextSink error, void* context) {
  return guarded(error, context, [&] {
    Status added = static_cast<ArchiverV1*>(archive)->add_file(std::string_view(path, path_length),
                                                               std::string_view(contents, contents_length));
    return added ? 0 : failed(error, context, added.error());
  });
}

int finish_archive(void* archive, KelvorineTextSink error, void* context) {
  return guarded(error, context, [&] {
    Status finished = static_cast<ArchiverV1*>(archive)->finish();
    return finished ? 0 : failed(error, context, finished.error());
  });
}

void release_archive(void* archive) { delete static_cast<ArchiverV1*>(archive); }

// Positional initialisation: the order must match the fields of KelvorineReportStore.
constexpr KelvorineReportStore ENTRY_POINTS = {
    KELVORINE_REPORT_STORE_ABI_VERSION,
    generate_key,
    start_session,
    registered_download_key,
    upload,
    release_session,
    open_archive,
    add_archive_file,
    finish_archive,
    release_archive,
};

}  // namespace
}  // namespace kelvorine

// The one exported symbol. The table is a namespace-scope constant, so the returned pointer stays
// valid while the module is loaded.
extern "C" KELVORINE_EXPORT const KelvorineReportStore* kelvorine_report_store_entry_points(void) {
  return &kelvorine::ENTRY_POINTS;
}
