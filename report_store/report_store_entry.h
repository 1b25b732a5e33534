/* The C entry points of the report store module (`_kelvorine_report_store`): the encrypted report
 * archive, the report key and the report-service session, for the profiler library, which loads
 * the module privately (RTLD_LOCAL) only when a job has a report service to upload to.
 *
 * Everything crosses as plain C: opaque handles, byte ranges, and texts handed back through a
 * caller's sink (`KelvorineTextSink`, called at most once per call, during the call). The module
 * exports one symbol, `kelvorine_report_store_entry_points`, returning the table below. */
#ifndef KELVORINE_REPORT_STORE_ENTRY_H
#define KELVORINE_REPORT_STORE_ENTRY_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Changes whenever the table or a meaning changes; the library refuses any other version. */
#define KELVORINE_REPORT_STORE_ABI_VERSION 1u
#define KELVORINE_REPORT_STORE_ENTRY_SYMBOL "kelvorine_report_store_entry_points"

typedef void (*KelvorineTextSink)(void* context, const char* text, size_t length);

/* What a session needs from the program that hosts it. */
typedef struct KelvorineReportStoreHost {
  /* Runs body(argument) on a new detached thread of the host's own (untracked, signals blocked);
   * 0 when the thread started. */
  int (*start_thread)(void (*body)(void*), void* argument);
  /* A line for the host's log: level 0 debug, 1 error. Called from the session's threads. */
  void (*log)(int level, const char* message, size_t length);
} KelvorineReportStoreHost;

/* Failures of start_session. */
enum {
  KELVORINE_SESSION_STARTED = 0,
  KELVORINE_SESSION_BAD_CREDENTIALS = 1, /* the error text names the variable, never its value */
  KELVORINE_SESSION_NOT_STARTED = 2,
};

typedef struct KelvorineReportStore {
  uint32_t abi_version;

  /* A fresh report key text into `out`; 0 on success, else the error text goes to `out`. */
  int (*generate_key)(KelvorineTextSink out, void* context);

  /* Reads the credentials (the values of KELVORINE_ACCESS_KEY and KELVORINE_ACCESS_SECRET) and
   * starts the background registration with `server`. Returns the session, or NULL with `*outcome`
   * set and the error text in `error`. `host` must outlive every session. */
  void* (*start_session)(const char* server, size_t server_length, const char* access_key, size_t access_key_length,
                         const char* access_secret, size_t access_secret_length, const KelvorineReportStoreHost* host,
                         int* outcome, KelvorineTextSink error, void* context);
  /* 1 and the download key into `out` once the job is registered with one; 0 otherwise. */
  int (*registered_download_key)(void* session, KelvorineTextSink out, void* context);
  /* Uploads the archive file at `archive_path`, waiting at most `time_limit_ns`. 0 on success,
   * with `*has_download_key` set and the key in `out`; otherwise the error text goes to `out`. */
  int (*upload)(void* session, const char* archive_path, int64_t time_limit_ns, int* has_download_key,
                KelvorineTextSink out, void* context);
  void (*release_session)(void* session);

  /* An archive writer on `fd` (taken over, already open for writing) with report key `key`;
   * NULL with the error text in `error`. */
  void* (*open_archive)(int fd, const char* key, size_t key_length, KelvorineTextSink error, void* context);
  /* 0 on success; otherwise the error text goes to `error`. */
  int (*add_archive_file)(void* archive, const char* path, size_t path_length, const char* contents,
                          size_t contents_length, KelvorineTextSink error, void* context);
  int (*finish_archive)(void* archive, KelvorineTextSink error, void* context);
  void (*release_archive)(void* archive);
} KelvorineReportStore;

typedef const KelvorineReportStore* (*KelvorineReportStoreEntryPoints)(void);

#ifdef __cplusplus
}
#endif

#endif
