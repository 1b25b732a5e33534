/*
 * Turns addresses of Python objects into names, reading every field through a `Memory`:
 * `read_str_utf8` decodes str objects to UTF-8, and `describe_code` gathers a code object's file,
 * function name, first line and location table. `describe_and_announce` chains these steps. It
 * describes the code object, computes its function id, announces the function once per id and
 * process, and records the id in `CODE_ID_CACHE` so later readers skip the description. The
 * templates are instantiated for `PlainMemory` and `MemoryReader` only. After a fork, the
 * announced set and the cache are both forgotten, so the child announces its functions anew.
 */
#include "core/frame_chain.hpp"

#include <mutex>

#include <boost/unordered/unordered_flat_set.hpp>

#include "base/utf8.hpp"
#include "callstack/function_id.hpp"
#include "core/memory_reader.hpp"
#include "core/process_lazy.hpp"
#include "core/registration_sink.hpp"
#include "core/thread_state.hpp"

namespace kelvorine {

// Starts as `Hook`; only installation switches it to `Chain`.
std::atomic<FrameSource> FRAME_SOURCE{FrameSource::Hook};
ChainInterpreter CHAIN_INTERPRETER;
CodeIdCache CODE_ID_CACHE;

namespace {

// Longest name or location table read: anything longer is taken for a torn read.
constexpr uint64_t MAX_TEXT_BYTES = 1 << 20;

template <class Memory>
bool object_has_type(const Memory& memory, uint64_t object, uint64_t type) {
  uint64_t actual = 0;
  // The object's type pointer is read at offset 8. A type left 0 (not set at installation) fails
  // every check.
  return type != 0 && read_value(memory, object + 8, actual) && actual == type;
}

template <class Memory>
bool read_bytes_into(const Memory& memory, uint64_t address, uint64_t size, std::string& out) {
  // The cap keeps a torn length from forcing a huge allocation. A size of 0 succeeds without
  // reading, even at address 0.
  if (size > MAX_TEXT_BYTES) return false;
  out.resize(size);
  return size == 0 || memory.read(address, out.data(), size);
}

}  // namespace

template <class Memory>
bool read_str_utf8(const Memory& memory, uint64_t object, std::string& out) {
  if (!object_has_type(memory, object, CHAIN_INTERPRETER.str_type)) return false;
  uint32_t state = 0;
  int64_t length = 0;
  if (!read_value(memory, object + KELVORINE_STR_STATE_OFFSET, state) ||
      !read_value(memory, object + KELVORINE_STR_LENGTH_OFFSET, length) || length < 0)
    return false;
  // Bits of the str state word: kind in bits 2–4, then compact, ascii and ready in bits 5, 6 and
  // 7.
  const uint32_t kind = (state >> 2) & 7, compact = (state >> 5) & 1, ascii = (state >> 6) & 1, ready = (state >> 7) & 1;
  if (!compact || !ready) return false;
  // Compact ASCII text sits inline and is already valid UTF-8.
  if (ascii) return read_bytes_into(memory, object + KELVORINE_STR_ASCII_DATA_OFFSET, static_cast<uint64_t>(length), out);
  uint64_t utf8 = 0;
  int64_t utf8_length = 0;
  // A str that already holds a UTF-8 copy is taken from that copy, and needs no transcoding.
  if (read_value(memory, object + KELVORINE_STR_UTF8_OFFSET, utf8) && utf8 != 0 &&
      read_value(memory, object + KELVORINE_STR_UTF8_LENGTH_OFFSET, utf8_length) && utf8_length >= 0)
    return read_bytes_into(memory, utf8, static_cast<uint64_t>(utf8_length), out);
  // Otherwise each code unit is `kind` bytes wide. For example, length 3 and kind 2 read 6 bytes;
  // kinds other than 1, 2 and 4 are rejected.
  if (kind != 1 && kind != 2 && kind != 4) return false;
  std::string units;
  if (!read_bytes_into(memory, object + KELVORINE_STR_COMPACT_DATA_OFFSET, static_cast<uint64_t>(length) * kind, units))
    return false;
  out.clear();
  for (int64_t i = 0; i < length; ++i) {
    char32_t c = 0;
    std::memcpy(&c, units.data() + i * kind, kind);  // little-endian: the low bytes hold the unit
    append_utf8(out, c >= 0xd800 && c <= 0xdfff ? char32_t{0xfffd} : c);
  }
  return true;
}

template <class Memory>
std::optional<CodeDescription> describe_code(const Memory& memory, uint64_t code) {
  if (!object_has_type(memory, code, CHAIN_INTERPRETER.code_type)) return std::nullopt;
  uint64_t filename = 0, name = 0, linetable = 0;
  CodeDescription description;
  if (!read_value(memory, code + KELVORINE_CODE_FILENAME_OFFSET, filename) ||
      !read_value(memory, code + KELVORINE_CODE_NAME_OFFSET, name) ||
      !read_value(memory, code + KELVORINE_CODE_LINETABLE_OFFSET, linetable) ||
      !read_value(memory, code + KELVORINE_CODE_FIRSTLINENO_OFFSET, description.first_line) ||
      !read_str_utf8(memory, filename, description.filename) || !read_str_utf8(memory, name, description.function))
    return std::nullopt;
  description.linetable.first_line = description.first_line;
  int64_t size = 0;
  // A location table that is not a bytes object leaves the description with empty table bytes.
  // Only a bytes object that fails to read rejects the whole description.
  if (object_has_type(memory, linetable, CHAIN_INTERPRETER.bytes_type) &&
      read_value(memory, linetable + KELVORINE_BYTES_SIZE_OFFSET, size) && size >= 0 &&
      !read_bytes_into(memory, linetable + KELVORINE_BYTES_DATA_OFFSET, static_cast<uint64_t>(size),
                       description.linetable.bytes))
    return std::nullopt;
  return description;
}

template bool read_str_utf8(const PlainMemory&, uint64_t, std::string&);
template bool read_str_utf8(const MemoryReader&, uint64_t, std::string&);
template std::optional<CodeDescription> describe_code(const PlainMemory&, uint64_t);
template std::optional<CodeDescription> describe_code(const MemoryReader&, uint64_t);

FunctionId function_id_of(const CodeDescription& description) {
  return compute_function_id(description.filename, description.function, description.first_line);
}

namespace {
struct UncachedFunctions {
  std::mutex mutex;
  boost::unordered_flat_set<FunctionId> announced;  // guarded by mutex
};
constinit ProcessLazy<UncachedFunctions> UNCACHED_FUNCTIONS;
}  // namespace

void register_uncached_function(FunctionId id, CodeDescription description) {
  NoTracking guard;
  UncachedFunctions& functions = UNCACHED_FUNCTIONS.get();
  {
    std::lock_guard<std::mutex> lock(functions.mutex);
    // A duplicate id returns here. The lock is released before registration, so registering runs
    // outside it.
    if (!functions.announced.insert(id).second) return;
  }
  calculate_and_register_function_id(description.filename, description.function, description.first_line,
                                     std::move(description.linetable));
}

template <class Memory>
FunctionId describe_and_announce(const Memory& memory, uint64_t code) {
  std::optional<CodeDescription> description = describe_code(memory, code);
  if (!description) return UNKNOWN_FUNCTION_ID;
  const FunctionId id = function_id_of(*description);
  register_uncached_function(id, std::move(*description));
  // Cached after announcing, so a reader that finds the id here never announces it again.
  CODE_ID_CACHE.insert(memory, code, id);
  return id;
}

template FunctionId describe_and_announce(const PlainMemory&, uint64_t);
template FunctionId describe_and_announce(const MemoryReader&, uint64_t);

void forget_uncached_functions_after_fork() {
  UNCACHED_FUNCTIONS.forget_after_fork();
  CODE_ID_CACHE.clear_after_fork();
}

}  // namespace kelvorine
