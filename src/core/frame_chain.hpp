// Reading the interpreter's own record of each thread's running Python frames, without a
// frame-evaluation hook: thread state -> C frame -> current interpreter frame -> previous -> ...,
// each frame naming its code object and its last instruction.
//
// Nothing here knows the interpreter's headers: the layouts are the pinned offsets of
// native/frame_layout.h, checked at start-up against the running interpreter. Every read goes
// through a `Memory`:
//   - PlainMemory, plain loads, for a thread reading its own chain: the thread holds the
//     interpreter lock, or released it and runs no Python code, so its chain cannot change under it;
//   - MemoryReader (core/memory_reader.hpp), the kernel's fault-safe copy, for the sampler reading
//     other threads' chains while they run: a torn read gives a shorter or unknown stack, never a
//     fault.
// The call stacks built here are exactly those the frame hook's shadow stacks give: the outermost
// ENTRY_CAPACITY frames, outermost first, each with the byte offset of its current instruction.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "callstack/callstack.hpp"
#include "callstack/linetable.hpp"
#include "core/thread_stack.hpp"
#include "native/frame_layout.h"

namespace kelvorine {

// Where the process's Python call stacks come from; chosen once, at installation.
enum class FrameSource : uint8_t {
  Hook,   // the frame-evaluation hook's shadow stacks (ThreadStack entries)
  Chain,  // the interpreter's frame chains, read when a stack is needed
};
extern std::atomic<FrameSource> FRAME_SOURCE;
inline bool frames_from_chain() { return FRAME_SOURCE.load(std::memory_order_relaxed) == FrameSource::Chain; }

// Interpreter addresses the chain readers check against, set once at installation (before
// FRAME_SOURCE says Chain) and never changed.
struct ChainInterpreter {
  uint64_t main_interpreter = 0;  // PyInterpreterState of the main interpreter
  uint64_t code_type = 0;         // &PyCode_Type
  uint64_t str_type = 0;          // &PyUnicode_Type
  uint64_t bytes_type = 0;        // &PyBytes_Type
  int64_t code_index = -1;        // the code-object extra slot that caches function ids (id + 1)
};
extern ChainInterpreter CHAIN_INTERPRETER;

// Plain loads of the calling thread's own, unchanging memory.
struct PlainMemory {
  bool read(uint64_t address, void* out, size_t size) const {
    if (address == 0) return false;
    std::memcpy(out, reinterpret_cast<const void*>(address), size);
    return true;
  }
};

template <class Memory, class T>
inline bool read_value(const Memory& memory, uint64_t address, T& out) {
  return memory.read(address, &out, sizeof out);
}

// The fields of one interpreter frame that the walk uses.
struct FrameRecord {
  uint64_t code = 0;
  uint64_t previous = 0;
  uint64_t prev_instr = 0;
  uint8_t owner = 0;
};

template <class Memory>
inline bool read_frame(const Memory& memory, uint64_t frame, FrameRecord& out) {
  // One read from f_code to owner, both included.
  constexpr size_t FIRST = KELVORINE_FRAME_F_CODE_OFFSET;
  unsigned char raw[KELVORINE_FRAME_OWNER_OFFSET + 1 - FIRST];
  if (!memory.read(frame + FIRST, raw, sizeof raw)) return false;
  std::memcpy(&out.code, raw, 8);
  std::memcpy(&out.previous, raw + (KELVORINE_FRAME_PREVIOUS_OFFSET - FIRST), 8);
  std::memcpy(&out.prev_instr, raw + (KELVORINE_FRAME_PREV_INSTR_OFFSET - FIRST), 8);
  out.owner = raw[KELVORINE_FRAME_OWNER_OFFSET - FIRST];
  return true;
}

inline uint64_t code_start_of(uint64_t code) { return code + KELVORINE_CODE_ADAPTIVE_OFFSET; }

// Whether the frame has begun running its code: the interpreter's _PyFrame_IsIncomplete, negated.
// A frame inside a generator always counts; any other frame only once its instruction pointer has
// reached the first traceable instruction. An unreadable code object counts as incomplete.
template <class Memory>
inline bool frame_is_complete(const Memory& memory, const FrameRecord& frame) {
  if (frame.owner == KELVORINE_FRAME_OWNED_BY_GENERATOR) return true;
  int32_t first_traceable = 0;
  if (!read_value(memory, frame.code + KELVORINE_CODE_FIRSTTRACEABLE_OFFSET, first_traceable)) return false;
  return frame.prev_instr >= code_start_of(frame.code) + 2 * static_cast<uint64_t>(static_cast<int64_t>(first_traceable));
}

// Byte offset of the frame's current instruction from its first code unit: the low 32 bits of the
// difference, as the hook stores a caller's offset.
inline int32_t frame_offset(const FrameRecord& frame) {
  return static_cast<int32_t>(static_cast<uint32_t>(frame.prev_instr - code_start_of(frame.code)));
}

// The innermost frame of a thread state (0: it runs no Python code, or it cannot be read).
template <class Memory>
inline uint64_t thread_state_current_frame(const Memory& memory, uint64_t thread_state) {
  uint64_t cframe = 0, frame = 0;
  if (!read_value(memory, thread_state + KELVORINE_TSTATE_CFRAME_OFFSET, cframe) || cframe == 0) return 0;
  if (!read_value(memory, cframe + KELVORINE_CFRAME_CURRENT_FRAME_OFFSET, frame)) return 0;
  return frame;
}

// Calls visit(record) for each complete frame from `frame` outwards, until visit returns false.
// Returns false when the chain could not be read to its end: a read failed, or more than `limit`
// frames were passed (a torn chain may loop).
template <class Memory, class Visit>
inline bool walk_chain(const Memory& memory, uint64_t frame, size_t limit, Visit&& visit) {
  for (size_t passed = 0; frame != 0; ++passed) {
    if (passed == limit) return false;
    FrameRecord record;
    if (!read_frame(memory, frame, record)) return false;
    if (frame_is_complete(memory, record) && !visit(record)) return true;
    frame = record.previous;
  }
  return true;
}

// Frames a walk passes at most before it gives up on a chain as torn.
inline constexpr size_t CHAIN_WALK_LIMIT = size_t{1} << 22;

// The call stack of the chain from `top` (innermost frame) outwards, as the hook's shadow stack
// gives it: the outermost ENTRY_CAPACITY complete frames, outermost first, each (function id,
// byte offset of its current instruction). `id_of(record)` names a frame's function. Two passes
// over the chain (count, then fill): allocation-free beyond the call stack's own array. Returns
// false when the chain cannot be read consistently (the call stack is then cleared).
template <class Memory, class IdOf>
bool chain_callstack(const Memory& memory, uint64_t top, IdOf&& id_of, Callstack& out) {
  out.calls.clear();
  size_t complete = 0;
  if (!walk_chain(memory, top, CHAIN_WALK_LIMIT, [&](const FrameRecord&) { return ++complete, true; })) return false;
  const size_t taken = complete < ENTRY_CAPACITY ? complete : ENTRY_CAPACITY;
  size_t skip = complete - taken;  // the innermost frames past the capacity have no entry
  out.calls.resize(taken);
  size_t index = taken;
  bool read = walk_chain(memory, top, CHAIN_WALK_LIMIT, [&](const FrameRecord& record) {
    if (skip > 0) return --skip, true;
    if (index == 0) return false;
    out.calls[--index] = CallSiteId{id_of(record), LineNumberInfo::bytecode_index(frame_offset(record))};
    return index != 0;
  });
  if (!read || index != 0) {
    out.calls.clear();
    return false;
  }
  return true;
}

// The function id cached in extra slot `index` of a code object: the slot's value minus 1;
// nothing when the slot is unset or cannot be read.
template <class Memory>
inline std::optional<FunctionId> cached_function_id(const Memory& memory, uint64_t code, int64_t index) {
  uint64_t extra = 0;
  if (index < 0 || !read_value(memory, code + KELVORINE_CODE_EXTRA_OFFSET, extra) || extra == 0) return std::nullopt;
  int64_t count = 0;
  if (!read_value(memory, extra, count) || !(index < count)) return std::nullopt;
  uint64_t slot = 0;
  if (!read_value(memory, extra + KELVORINE_CODE_EXTRA_SLOTS_OFFSET + 8 * static_cast<uint64_t>(index), slot) || slot == 0)
    return std::nullopt;
  return slot - 1;
}

// Function ids of code objects whose extra slot is not set yet, by code object address: a reader of
// the frame chain that met a code object for the first time computes its id once, and finds it here
// until the id is cached in the code object itself. An entry counts only while the code object at
// that address still has the file name, name and first line it was entered with (the same three
// give the same id, so a code object that reused the address of another with them is named
// rightly). Filled and read by any thread without a lock: a writer claims an entry by swapping its
// address for BUSY (and gives up when another writer holds it); an entry being rewritten reads as
// absent.
class CodeIdCache {
 public:
  static constexpr size_t SIZE = 4096;

  template <class Memory>
  std::optional<FunctionId> find(const Memory& memory, uint64_t code) const {
    const Entry& entry = entries_[index_of(code)];
    if (entry.code.load(std::memory_order_acquire) != code) return std::nullopt;
    const uint64_t filename = entry.filename, name = entry.name;
    const int32_t first_line = entry.first_line;
    const FunctionId id = entry.id;
    std::atomic_thread_fence(std::memory_order_acquire);
    if (entry.code.load(std::memory_order_relaxed) != code) return std::nullopt;
    uint64_t actual_filename = 0, actual_name = 0;
    int32_t actual_first_line = 0;
    if (!read_value(memory, code + KELVORINE_CODE_FILENAME_OFFSET, actual_filename) ||
        !read_value(memory, code + KELVORINE_CODE_NAME_OFFSET, actual_name) ||
        !read_value(memory, code + KELVORINE_CODE_FIRSTLINENO_OFFSET, actual_first_line) ||
        actual_filename != filename || actual_name != name || actual_first_line != first_line)
      return std::nullopt;
    return id;
  }

  template <class Memory>
  void insert(const Memory& memory, uint64_t code, FunctionId id) {
    Entry& entry = entries_[index_of(code)];
    uint64_t filename = 0, name = 0;
    int32_t first_line = 0;
    if (!read_value(memory, code + KELVORINE_CODE_FILENAME_OFFSET, filename) ||
        !read_value(memory, code + KELVORINE_CODE_NAME_OFFSET, name) ||
        !read_value(memory, code + KELVORINE_CODE_FIRSTLINENO_OFFSET, first_line))
      return;
    uint64_t previous = entry.code.load(std::memory_order_relaxed);
    if (previous == BUSY || !entry.code.compare_exchange_strong(previous, BUSY, std::memory_order_acquire)) return;
    entry.filename = filename, entry.name = name, entry.first_line = first_line, entry.id = id;
    entry.code.store(code, std::memory_order_release);
  }

  // In a forked child, while it is single-threaded: it announces its functions to the parent anew.
  void clear_after_fork() {
    for (Entry& entry : entries_) entry.code.store(0, std::memory_order_relaxed);
  }

 private:
  struct Entry {
    std::atomic<uint64_t> code{0};
    uint64_t filename = 0;
    uint64_t name = 0;
    FunctionId id = 0;
    int32_t first_line = 0;
  };
  static constexpr uint64_t BUSY = 1;  // never a code object's address
  static size_t index_of(uint64_t code) { return ((code >> 4) * 0x9e3779b97f4a7c15ULL) >> 52; }
  Entry entries_[SIZE];
};
static_assert(CodeIdCache::SIZE == size_t{1} << 12, "index_of takes the top 12 bits");
extern CodeIdCache CODE_ID_CACHE;

// What names a code object's function: its file, name, first line and location table.
struct CodeDescription {
  std::string filename;
  std::string function;
  int32_t first_line = 0;
  Linetable linetable;
};

// The UTF-8 text of a str object (lone surrogates as U+FFFD), or false when it is not a ready,
// compact str or cannot be read.
template <class Memory>
bool read_str_utf8(const Memory& memory, uint64_t object, std::string& out);

// The description of a code object, or nothing when it cannot be read (or is no code object).
template <class Memory>
std::optional<CodeDescription> describe_code(const Memory& memory, uint64_t code);

// The id of a code object's function computed from its description, as the hook computes it.
FunctionId function_id_of(const CodeDescription& description);

// Announces a function whose id could not be cached in its code object (its frame was read by
// another thread, or by a thread without the interpreter lock): once per id and process.
void register_uncached_function(FunctionId id, CodeDescription description);
// The id of a code object met in a frame chain without its id cached in it: described through
// `memory`, announced (register_uncached_function) and kept in the lookaside table;
// UNKNOWN_FUNCTION_ID when it cannot be read.
template <class Memory>
FunctionId describe_and_announce(const Memory& memory, uint64_t code);
// In a forked child: its announcements go to the parent anew (the lookaside table is emptied too).
void forget_uncached_functions_after_fork();

}  // namespace kelvorine
