// The frame-chain reader on chains laid out in memory by hand with the pinned offsets: the stack it
// builds (outermost first, capacity, incomplete frames), the functions' descriptions, and torn
// chains read through the fault-safe reader.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "callstack/function_id.hpp"
#include "core/frame_chain.hpp"
#include "core/memory_reader.hpp"

namespace kelvorine {
namespace {

// Stand-ins for the interpreter's type objects: only their addresses matter.
char CODE_TYPE, STR_TYPE, BYTES_TYPE;

// Writes the raw bytes of value at a byte offset, so the fields of a fake object can sit at
// unaligned offsets, where a plain assignment would be undefined behaviour.
template <class T>
void put(std::vector<unsigned char>& object, size_t offset, T value) {
  std::memcpy(object.data() + offset, &value, sizeof value);
}

// The object's address is its buffer's first byte, so the pinned offsets are measured from there,
// as the reader measures them.
uint64_t address_of(const std::vector<unsigned char>& object) { return reinterpret_cast<uint64_t>(object.data()); }

// Builds interpreter-shaped objects in zeroed byte buffers at the pinned offsets, so the
// frame-chain reader can walk them as if they were live interpreter memory.
class FakeInterpreter {
 public:
  // The reader compares each object's type pointer with these globals, so any FakeInterpreter must
  // exist before a code or str object is read; every instance writes the same three addresses.
  FakeInterpreter() {
    CHAIN_INTERPRETER.code_type = reinterpret_cast<uint64_t>(&CODE_TYPE);
    CHAIN_INTERPRETER.str_type = reinterpret_cast<uint64_t>(&STR_TYPE);
    CHAIN_INTERPRETER.bytes_type = reinterpret_cast<uint64_t>(&BYTES_TYPE);
  }

  // A compact ASCII str.
  uint64_t ascii(const std::string& text) {
    // The extra byte stays zero from make and ends the text.
    auto& object = make(KELVORINE_STR_ASCII_DATA_OFFSET + text.size() + 1);
    // Offset 8 holds the type pointer; the test near the end shows that a wrong one here makes
    // describe_code refuse the object.
    put(object, 8, CHAIN_INTERPRETER.str_type);
    put<int64_t>(object, KELVORINE_STR_LENGTH_OFFSET, static_cast<int64_t>(text.size()));
    put<uint32_t>(object, KELVORINE_STR_STATE_OFFSET, (1u << 2) | (1u << 5) | (1u << 6) | (1u << 7));
    std::memcpy(object.data() + KELVORINE_STR_ASCII_DATA_OFFSET, text.data(), text.size());
    return address_of(object);
  }

  // A compact two-byte str without a cached UTF-8 form.
  uint64_t ucs2(const std::u16string& text) {
    // Two bytes per UTF-16 unit, plus a zero two-byte terminator.
    auto& object = make(KELVORINE_STR_COMPACT_DATA_OFFSET + 2 * text.size() + 2);
    put(object, 8, CHAIN_INTERPRETER.str_type);
    put<int64_t>(object, KELVORINE_STR_LENGTH_OFFSET, static_cast<int64_t>(text.size()));
    put<uint32_t>(object, KELVORINE_STR_STATE_OFFSET, (2u << 2) | (1u << 5) | (1u << 7));
    std::memcpy(object.data() + KELVORINE_STR_COMPACT_DATA_OFFSET, text.data(), 2 * text.size());
    return address_of(object);
  }

  // A code object; `cached` is the id stored in its extra slot 0 (none: no extra array).
  uint64_t code(uint64_t filename, uint64_t name, int32_t first_line, int32_t first_traceable,
                std::optional<FunctionId> cached) {
    // The line table is a bytes object of size 3; its trailing fourth byte stays zero.
    auto& linetable = make(KELVORINE_BYTES_DATA_OFFSET + 4);
    put(linetable, 8, CHAIN_INTERPRETER.bytes_type);
    put<int64_t>(linetable, KELVORINE_BYTES_SIZE_OFFSET, 3);
    std::memcpy(linetable.data() + KELVORINE_BYTES_DATA_OFFSET, "\x80\x01\x02", 3);
    // Room for 64 bytes past the adaptive offset, so frame() can point its instruction pointer at
    // small offsets into the code.
    auto& object = make(KELVORINE_CODE_ADAPTIVE_OFFSET + 64);
    put(object, 8, CHAIN_INTERPRETER.code_type);
    put(object, KELVORINE_CODE_FILENAME_OFFSET, filename);
    put(object, KELVORINE_CODE_NAME_OFFSET, name);
    put(object, KELVORINE_CODE_LINETABLE_OFFSET, address_of(linetable));
    put(object, KELVORINE_CODE_FIRSTLINENO_OFFSET, first_line);
    put(object, KELVORINE_CODE_FIRSTTRACEABLE_OFFSET, first_traceable);
    if (cached) {
      // The extra array holds a 64-bit count (1) and then its slots; slot 0 stores the id plus
      // one, and the expectations in the first test show cached_function_id undoing that (11
      // stored as 12 reads back as 11).
      auto& extra = make(16);
      put<int64_t>(extra, 0, 1);
      put<uint64_t>(extra, KELVORINE_CODE_EXTRA_SLOTS_OFFSET, *cached + 1);
      put(object, KELVORINE_CODE_EXTRA_OFFSET, address_of(extra));
    }
    // With no cached id the extra pointer stays zero, which the description test reads as "no
    // cached id".
    return address_of(object);
  }

  // A frame of `code` at byte offset `offset`, called from `previous`.
  uint64_t frame(uint64_t code, int64_t offset, uint64_t previous, uint8_t owner = 0) {
    // A negative offset yields an instruction pointer before the code start; the first test uses
    // -2 for a generator that has not started.
    auto& object = make(KELVORINE_FRAME_LOCALSPLUS_OFFSET + 8);
    put(object, KELVORINE_FRAME_F_CODE_OFFSET, code);
    put(object, KELVORINE_FRAME_PREVIOUS_OFFSET, previous);
    put(object, KELVORINE_FRAME_PREV_INSTR_OFFSET, code_start_of(code) + offset);
    // The owner is a single byte; 0 marks a plain frame, and the first test also uses the
    // generator marker.
    object[KELVORINE_FRAME_OWNER_OFFSET] = owner;
    return address_of(object);
  }

  // Relinks a frame that is already built by writing straight into its memory, so the torn-chain
  // test can point a link at an unmapped page or back into the chain.
  void set_previous(uint64_t frame, uint64_t previous) {
    std::memcpy(reinterpret_cast<void*>(frame + KELVORINE_FRAME_PREVIOUS_OFFSET), &previous, 8);
  }

 private:
  // Buffers are zero-filled, so any field not written reads as 0 (null links, no extra array).
  std::vector<unsigned char>& make(size_t size) { return objects_.emplace_back(size, 0); }
  // A deque's emplace_back keeps references to existing elements valid, and each inner vector is
  // sized once, so the references make returns and every address handed out stay put while more
  // objects are added.
  std::deque<std::vector<unsigned char>> objects_;  // never move
};

// Templated on the memory source so the same walk runs with direct reads (PlainMemory) and with
// the fault-safe MemoryReader::self(). Each frame maps to the id cached in its code object's slot
// 0, or UNKNOWN_FUNCTION_ID when there is none.
template <class Memory>
Callstack stack_of(const Memory& memory, uint64_t top) {
  Callstack callstack;
  chain_callstack(memory, top,
                  [&](const FrameRecord& frame) {
                    return cached_function_id(memory, frame.code, 0).value_or(UNKNOWN_FUNCTION_ID);
                  },
                  callstack);
  return callstack;
}

// The call-site offset goes through bytecode_index, as the reader stores it, so the expectations
// compare like with like.
CallSiteId site(FunctionId id, int32_t offset) { return {id, LineNumberInfo::bytecode_index(offset)}; }

// The chain from the top is starting → middle → generator → bottom, and the stack comes out
// reversed: bottom (id 11, offset 10) first. The starting frame sits at byte 2, before byte 4, and
// is dropped. The unstarted frame at -2 is kept because a generator owns it.
TEST(FrameChain, StackIsOutermostFirstWithEachFramesCurrentOffset) {
  FakeInterpreter fake;
  uint64_t file = fake.ascii("app.py");
  uint64_t outer = fake.code(file, fake.ascii("outer"), 1, 0, 11);
  uint64_t inner = fake.code(file, fake.ascii("inner"), 5, 2, 22);
  uint64_t bottom = fake.frame(outer, 10, 0);
  uint64_t generator = fake.frame(inner, -2, bottom, KELVORINE_FRAME_OWNED_BY_GENERATOR);  // not started, but a generator's
  uint64_t middle = fake.frame(inner, 8, generator);
  uint64_t starting = fake.frame(inner, 2, middle);  // before its first traceable instruction (byte 4)
  std::vector<CallSiteId> expected = {site(11, 10), site(22, -2), site(22, 8)};
  // The same expectation must hold through both memory sources.
  EXPECT_EQ(stack_of(PlainMemory{}, starting).calls, expected);
  EXPECT_EQ(stack_of(MemoryReader::self(), starting).calls, expected);
  // A null top frame gives an empty stack.
  EXPECT_TRUE(stack_of(PlainMemory{}, 0).calls.empty());
}

// Frame depth d has offset 2*d and the top is depth 2499, so walking outward and keeping the
// outermost frames gives depth 0 (offset 0) first. The back expectation of depth 1999 holds only
// with a capacity of 2000.
TEST(FrameChain, DeepChainKeepsTheOutermostFramesUpToCapacity) {
  FakeInterpreter fake;
  uint64_t file = fake.ascii("deep.py");
  uint64_t code = fake.code(file, fake.ascii("descend"), 1, 0, 7);
  uint64_t top = 0;
  for (int depth = 0; depth < 2500; ++depth) top = fake.frame(code, 2 * depth, top);  // offset = 2 * depth
  Callstack callstack = stack_of(PlainMemory{}, top);
  ASSERT_EQ(callstack.calls.size(), ENTRY_CAPACITY);
  EXPECT_EQ(callstack.calls.front(), site(7, 0));
  EXPECT_EQ(callstack.calls.back(), site(7, 2 * 1999));
}

// Two ways a chain can break: a link into unmapped memory, and a cycle. Both must end the walk
// with false instead of a crash or an endless loop.
TEST(FrameChain, TornChainsGiveNoStackAndNoFault) {
  FakeInterpreter fake;
  uint64_t code = fake.code(fake.ascii("t.py"), fake.ascii("f"), 1, 0, 3);
  uint64_t outer = fake.frame(code, 0, 0);
  uint64_t top = fake.frame(code, 4, outer);
  // The outer frame's link leads into memory that is no longer mapped.
  long page = sysconf(_SC_PAGESIZE);
  // Mapping a page and unmapping it at once gives an address that is known to fault when read.
  void* gone = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(gone, MAP_FAILED);
  munmap(gone, page);
  fake.set_previous(outer, reinterpret_cast<uint64_t>(gone));
  Callstack callstack;
  // Only the fault-safe reader may follow the link into the unmapped page; the failed walk leaves
  // callstack empty.
  EXPECT_FALSE(chain_callstack(MemoryReader::self(), top, [](const FrameRecord&) { return FunctionId{1}; }, callstack));
  EXPECT_TRUE(callstack.calls.empty());
  // A chain that loops is given up.
  fake.set_previous(outer, top);
  // The cycle only loops back into mapped memory, so PlainMemory is enough here; the same
  // callstack object is reused from the failed walk above.
  EXPECT_FALSE(chain_callstack(PlainMemory{}, top, [](const FrameRecord&) { return FunctionId{1}; }, callstack));
  // Describing a code object at the unmapped address fails cleanly, with no fault.
  EXPECT_FALSE(describe_code(MemoryReader::self(), reinterpret_cast<uint64_t>(gone)).has_value());
}

// The code object is built with no extra array, so no cached id exists. The description must still
// read the file name, the two-byte name, the first line and the line table through either memory
// source.
TEST(FrameChain, CodeDescriptionGivesTheHooksFunctionId) {
  FakeInterpreter fake;
  // The name mixes a Latin-1 letter, a BMP symbol and a lone surrogate, to exercise conversion of
  // two-byte strings to UTF-8.
  uint64_t code = fake.code(fake.ascii("/src/app.py"), fake.ucs2(u"caf\u00e9_\u20ac\xd800"), 42, 0, std::nullopt);
  EXPECT_FALSE(cached_function_id(PlainMemory{}, code, 0).has_value());
  for (auto description : {describe_code(PlainMemory{}, code), describe_code(MemoryReader::self(), code)}) {
    ASSERT_TRUE(description.has_value());
    EXPECT_EQ(description->filename, "/src/app.py");
    EXPECT_EQ(description->function, "caf\xc3\xa9_\xe2\x82\xac\xef\xbf\xbd");  // a lone surrogate as U+FFFD
    EXPECT_EQ(description->first_line, 42);
    EXPECT_EQ(description->linetable.bytes, std::string("\x80\x01\x02", 3));
    // The id from a description must match compute_function_id on the same file, function text and
    // first line, so ids from descriptions agree with ids computed elsewhere.
    EXPECT_EQ(function_id_of(*description), compute_function_id("/src/app.py", description->function, 42));
  }
  // Not a code object (wrong type): no description.
  EXPECT_FALSE(describe_code(PlainMemory{}, fake.ascii("not code")).has_value());
}

// The cache must tell a reused address from the same code object: changing the name pointer in
// place stands in for a new code object at that address.
TEST(FrameChain, LookasideIdsHoldOnlyWhileTheCodeObjectIsTheSame) {
  FakeInterpreter fake;
  uint64_t file = fake.ascii("cache.py");
  uint64_t code = fake.code(file, fake.ascii("f"), 3, 0, std::nullopt);
  // The cache is heap-allocated.
  auto cache = std::make_unique<CodeIdCache>();
  EXPECT_FALSE(cache->find(PlainMemory{}, code).has_value());
  cache->insert(PlainMemory{}, code, 77);
  EXPECT_EQ(cache->find(PlainMemory{}, code), std::optional<FunctionId>(77));
  EXPECT_EQ(cache->find(MemoryReader::self(), code), std::optional<FunctionId>(77));
  // Another code object at the same address (another name): not this id.
  uint64_t other_name = fake.ascii("g");
  // Writing a new name pointer into the code object changes what it is, without moving it.
  std::memcpy(reinterpret_cast<void*>(code + KELVORINE_CODE_NAME_OFFSET), &other_name, 8);
  EXPECT_FALSE(cache->find(PlainMemory{}, code).has_value());
  cache->insert(PlainMemory{}, code, 78);
  EXPECT_EQ(cache->find(PlainMemory{}, code), std::optional<FunctionId>(78));
  // After clear_after_fork, nothing found earlier is still found.
  cache->clear_after_fork();
  EXPECT_FALSE(cache->find(PlainMemory{}, code).has_value());
}

}  // namespace
}  // namespace kelvorine
