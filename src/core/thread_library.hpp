// Which shared library started each thread. The thread-start shim records it twice: in the thread
// itself (THREAD_LOCAL_DLL, for the call stack of a thread that runs no Python code) and in the
// process-wide TID_TO_DLL map (for the sampler, through NativeThreadsIdentifier).
//
// A library is represented by a pseudo-function: file name = the library's path, function name
// "non-python-thread", first line 0, so it can stand in call stacks like a Python function.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/unordered/unordered_flat_map.hpp>

#include "callstack/callstack.hpp"
#include "core/current_python_frames.hpp"

namespace kelvorine {

// A thread's library: present with the library pseudo-function's id (or with the all-ones id for
// threads not started through the shim); absent (nullopt) for threads started by this library's
// own code.
using LibraryId = std::optional<FunctionId>;
using ThreadLibraryMap = boost::unordered_flat_map<ThreadId, LibraryId>;

inline constexpr std::string_view LIBRARY_FUNCTION_NAME = "non-python-thread";
// The creator's file when its code lies in no loaded image (generated code, for example).
inline constexpr std::string_view UNKNOWN_LIBRARY = "Unknown";

// What the shim records for a new thread.
struct ThreadOrigin {
  LibraryId library_id;
  // OpenBLAS worker threads run untracked for their whole life.
  bool is_openblas = false;
};

// The origin of a thread whose function lies in the image `creator` (nothing: in no image), given
// `own`, the path of this library's image. Registers the library pseudo-function it names.
ThreadOrigin thread_origin(const std::optional<std::string>& own, const std::optional<std::string>& creator);

// The id of the pseudo-function of library `path`, registered with the state thread the first time
// this process meets it.
FunctionId register_library_function(std::string_view path);

// True when `path` names OpenBLAS: it contains "libopenblas" (libopenblas.so.0, the wheels'
// libopenblasp-r0.3.21.so and libopenblas64_p-*.so) or "libscipy_openblas", the name NumPy 2 and
// SciPy wheels ship it under (libscipy_openblas64_-*.so). Case-sensitive.
bool is_openblas_library(std::string_view path);

// The path of the loaded image that holds `address` (invalid UTF-8 replaced by U+FFFD), or nothing
// when no image holds it. The main program is named as dladdr names it.
std::optional<std::string> get_dll_name(const void* address);

// THREAD_LOCAL_DLL of the calling thread: present with the all-ones id until the shim sets it.
LibraryId current_thread_library();
void set_current_thread_library(LibraryId library);
// In a forked child, for the forking thread: back to the initial value.
void reset_current_thread_library();

// TID_TO_DLL: sets the entry of `thread`, replacing an earlier one (thread ids are reused).
void record_thread_library(ThreadId thread, LibraryId library);
// A copy of TID_TO_DLL's map, taken under its lock.
ThreadLibraryMap copy_thread_libraries();
// In a forked child: forget every entry (the parent's threads do not exist here), and which
// libraries were registered.
void reset_thread_libraries_after_fork();

}  // namespace kelvorine
