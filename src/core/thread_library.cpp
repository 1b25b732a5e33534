#include "core/thread_library.hpp"

#include <dlfcn.h>
#include <link.h>

#include <cstdint>
#include <mutex>
#include <type_traits>

#include <boost/unordered/unordered_flat_set.hpp>

#include "base/utf8.hpp"
#include "callstack/function_id.hpp"
#include "callstack/linetable.hpp"
#include "core/registration_sink.hpp"
#include "core/thread_state.hpp"
#include "core/process_lazy.hpp"

namespace kelvorine {

namespace {

// THREAD_LOCAL_DLL: a presence word (1 = present, 0 = absent) and the id. Plain words in
// initial-exec TLS: read by allocations during thread teardown, never destroyed.
struct ThreadLibraryCell {
  uint64_t present;
  uint64_t id;
};
static_assert(std::is_trivially_destructible_v<ThreadLibraryCell>);
constexpr ThreadLibraryCell INITIAL_THREAD_LIBRARY{1, UNKNOWN_FUNCTION_ID};
// Written only by its own thread (and by the fork reset while it is the only thread).
__thread ThreadLibraryCell THREAD_LOCAL_DLL __attribute__((tls_model("initial-exec"))) = INITIAL_THREAD_LIBRARY;

struct ThreadLibraries {
  std::mutex mutex;
  ThreadLibraryMap libraries;  // guarded by mutex
};
// Created on first use; entries are only added or replaced; forgotten in a forked child.
constinit ProcessLazy<ThreadLibraries> TID_TO_DLL;

// The library pseudo-functions this process has announced. A library that starts many threads
// (a pool that grows and shrinks) announces itself once: the announcement is the same every time,
// and each message would wake the state thread on every thread start. Forgotten in a forked child,
// which announces to its parent again.
struct AnnouncedLibraries {
  std::mutex mutex;
  boost::unordered_flat_set<FunctionId> ids;  // guarded by mutex
};
constinit ProcessLazy<AnnouncedLibraries> ANNOUNCED_LIBRARIES;

// True the first time `id` is seen with an announcement sink installed (before initialisation,
// nothing is announced and nothing is remembered).
bool first_announcement(FunctionId id) {
  if (registration_sink() == nullptr) return false;
  AnnouncedLibraries& announced = ANNOUNCED_LIBRARIES.get();
  std::lock_guard<std::mutex> lock(announced.mutex);
  return announced.ids.insert(id).second;
}

}  // namespace

FunctionId register_library_function(std::string_view path) {
  FunctionId id = compute_function_id(path, LIBRARY_FUNCTION_NAME, 0);
  if (!first_announcement(id)) return id;
  return calculate_and_register_function_id(path, LIBRARY_FUNCTION_NAME, 0, Linetable{});
}

bool is_openblas_library(std::string_view path) {
  return path.find("libopenblas") != std::string_view::npos || path.find("libscipy_openblas") != std::string_view::npos;
}

ThreadOrigin thread_origin(const std::optional<std::string>& own, const std::optional<std::string>& creator) {
  ThreadOrigin origin;
  if (creator) {
    origin.is_openblas = is_openblas_library(*creator);
    // A thread function of this library itself: one of the profiler's own threads.
    if (!own || *creator != *own) origin.library_id = register_library_function(*creator);
  } else if (own) {
    origin.library_id = register_library_function(UNKNOWN_LIBRARY);
  }
  return origin;
}

std::optional<std::string> get_dll_name(const void* address) {
  // _dl_find_object answers from the loader's sorted table of mappings; dladdr would also scan
  // the image's symbol table for the nearest symbol, which costs microseconds on large libraries
  // (libpython) and is paid on every thread creation.
  dl_find_object found;
  if (_dl_find_object(const_cast<void*>(address), &found) == 0 && found.dlfo_link_map != nullptr) {
    const char* name = found.dlfo_link_map->l_name;
    if (name != nullptr && name[0] != '\0') return lossy_utf8(name);
  }
  // The main program has no name in its link map; dladdr reports the name it was started by.
  Dl_info info;
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return std::nullopt;
  return lossy_utf8(info.dli_fname);
}

LibraryId current_thread_library() {
  if (THREAD_LOCAL_DLL.present == 0) return std::nullopt;
  return THREAD_LOCAL_DLL.id;
}

void set_current_thread_library(LibraryId library) {
  THREAD_LOCAL_DLL = library ? ThreadLibraryCell{1, *library} : ThreadLibraryCell{0, 0};
}

void reset_current_thread_library() { THREAD_LOCAL_DLL = INITIAL_THREAD_LIBRARY; }

void record_thread_library(ThreadId thread, LibraryId library) {
  NoTracking guard;
  ThreadLibraries& map = TID_TO_DLL.get();
  std::lock_guard<std::mutex> lock(map.mutex);
  map.libraries.insert_or_assign(thread, library);
}

void reset_thread_libraries_after_fork() {
  TID_TO_DLL.forget_after_fork();
  ANNOUNCED_LIBRARIES.forget_after_fork();
}

ThreadLibraryMap copy_thread_libraries() {
  NoTracking guard;
  ThreadLibraries& map = TID_TO_DLL.get();
  std::lock_guard<std::mutex> lock(map.mutex);
  return map.libraries;
}

}  // namespace kelvorine
