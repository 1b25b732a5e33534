/*
 * Loads the report store module once, with dlopen from the directory holding this library, checks
 * the version of its entry table, and wraps the table's C functions in ReportServiceSession and
 * EncryptedReportArchive. Each wrapper holds the table pointer and an opaque handle created by the
 * module, which its destructor releases. Text results and error messages cross the boundary
 * through put_text, which the module calls with a std::string of ours as context. The module gets
 * HOST, so its threads are started and its log lines written through this library.
 */
#include "job/report_store_link.hpp"

#include <dlfcn.h>

#include <mutex>
#include <string_view>

#include "core/detached_thread.hpp"
#include "core/logging.hpp"

#ifndef KELVORINE_REPORT_STORE_FILE_NAME
#error "the build names the report store module's file"
#endif

namespace kelvorine {

namespace {

constexpr std::string_view STORE_LOG_TARGET = "kelvorine::store";

// The module's texts land in a std::string of ours.
void put_text(void* context, const char* text, size_t length) { static_cast<std::string*>(context)->assign(text, length); }

// Reports 0 when the detached thread started and 1 when it could not.
int start_thread(void (*body)(void*), void* argument) {
  return start_detached_thread([body, argument] { body(argument); }) ? 0 : 1;
}

// A positive level is logged as an error; zero or below is logged as debug.
void log_line(int level, const char* message, size_t length) {
  if (level > 0) log_error(STORE_LOG_TARGET, std::string_view(message, length));
  else log_debug(STORE_LOG_TARGET, std::string_view(message, length));
}

constexpr KelvorineReportStoreHost HOST = {start_thread, log_line};

// The directory of this library (the module is installed beside it).
Result<std::string> own_directory() {
  // dladdr on a function of this library yields the path of the shared object that contains it.
  Dl_info info{};
  if (::dladdr(reinterpret_cast<const void*>(&own_directory), &info) == 0 || info.dli_fname == nullptr)
    return Error("cannot find where the profiler library is");
  std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  // A bare file name with no slash means the current directory.
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

Result<const KelvorineReportStore*> load_report_store() {
  auto directory = own_directory();
  if (!directory) return directory.error();
  const std::string path = directory.value() + "/" + KELVORINE_REPORT_STORE_FILE_NAME;
  // Privately: none of its symbols (or its libraries') becomes visible to the program. Never
  // unloaded: sessions and their threads may outlive any job.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (module == nullptr) {
    const char* why = ::dlerror();
    return Error("cannot load the report store module " + path + ": " + (why != nullptr ? why : "unknown error"));
  }
  // A missing entry symbol, a null table and a wrong ABI version all give the same reinstall
  // error.
  auto entry = reinterpret_cast<KelvorineReportStoreEntryPoints>(::dlsym(module, KELVORINE_REPORT_STORE_ENTRY_SYMBOL));
  const KelvorineReportStore* table = entry != nullptr ? entry() : nullptr;
  if (table == nullptr || table->abi_version != KELVORINE_REPORT_STORE_ABI_VERSION)
    return Error("the report store module " + path + " does not belong to this profiler library; reinstall the package");
  return table;
}

}  // namespace

Result<const KelvorineReportStore*> report_store() {
  // A function-local static is initialized once, even with concurrent callers, so a failed load is
  // never retried and every later call returns the same error.
  static const Result<const KelvorineReportStore*> LOADED = load_report_store();
  return LOADED;
}

Result<std::shared_ptr<ReportServiceSession>, ReportServiceSession::StartError> ReportServiceSession::start(
    const std::string& server, const std::string& access_key, const std::string& access_secret) {
  auto store = report_store();
  if (!store) return StartError{store.error(), false};
  const KelvorineReportStore* table = store.value();
  // Preset so that bad_credentials stays false unless the module reports that outcome.
  int outcome = KELVORINE_SESSION_NOT_STARTED;
  std::string error;
  void* handle = table->start_session(server.data(), server.size(), access_key.data(), access_key.size(),
                                      access_secret.data(), access_secret.size(), &HOST, &outcome, put_text, &error);
  if (handle == nullptr) return StartError{Error(error), outcome == KELVORINE_SESSION_BAD_CREDENTIALS};
  // Built with new because the constructor is private, which make_shared could not reach.
  return std::shared_ptr<ReportServiceSession>(new ReportServiceSession(table, handle));
}

ReportServiceSession::~ReportServiceSession() { store_->release_session(handle_); }

std::optional<std::string> ReportServiceSession::registered_download_key() const {
  std::string key;
  // Only a return value of 1 means the module wrote a key into `key`.
  if (store_->registered_download_key(handle_, put_text, &key) != 1) return std::nullopt;
  return key;
}

Result<std::optional<std::string>> ReportServiceSession::upload(const std::string& archive_path,
                                                                std::chrono::nanoseconds time_limit) const {
  std::string text;
  int has_download_key = 0;
  // On a nonzero return `text` holds the error; otherwise it holds the download key only when
  // has_download_key was set.
  if (store_->upload(handle_, archive_path.c_str(), time_limit.count(), &has_download_key, put_text, &text) != 0)
    return Error(text);
  if (!has_download_key) return std::optional<std::string>();
  return std::optional<std::string>(std::move(text));
}

Result<std::string> ReportServiceSession::generate_key() const {
  std::string text;
  if (store_->generate_key(put_text, &text) != 0) return Error(text);
  return text;
}

Result<std::unique_ptr<EncryptedReportArchive>> EncryptedReportArchive::open(UniqueFd file, const std::string& key) {
  auto store = report_store();
  if (!store) return store.error();
  std::string error;
  // release() hands the descriptor to the module, so the UniqueFd no longer closes it.
  void* handle = store.value()->open_archive(file.release(), key.data(), key.size(), put_text, &error);
  if (handle == nullptr) return Error(error);
  return std::unique_ptr<EncryptedReportArchive>(new EncryptedReportArchive(store.value(), handle));
}

EncryptedReportArchive::~EncryptedReportArchive() { store_->release_archive(handle_); }

Status EncryptedReportArchive::add_file(std::string_view path, std::string_view contents) {
  std::string error;
  if (store_->add_archive_file(handle_, path.data(), path.size(), contents.data(), contents.size(), put_text, &error) != 0)
    return Error(error);
  return ok_status();
}

Status EncryptedReportArchive::finish() {
  std::string error;
  if (store_->finish_archive(handle_, put_text, &error) != 0) return Error(error);
  return ok_status();
}

}  // namespace kelvorine
