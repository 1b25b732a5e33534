// Thread statuses and the process snapshot's wire form.
#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "timeline/process_sample.hpp"

namespace kelvorine {
namespace {

// One row per status: its expected wire index (the u32 that encode_thread_status writes), its
// display text and its name.
struct StatusCase {
  ThreadStatus status;
  uint32_t index;
  const char* display;
  const char* name;
};

// The indices 0 to 3 must stay in this order, because decode_thread_status turns a wire index back
// into a status with a plain cast.
TEST(ThreadStatus, IndexDisplayAndName) {
  const StatusCase cases[] = {
      {ThreadStatus::Running, 0, "CPU", "Running"},
      {ThreadStatus::Waiting, 1, "Waiting", "Waiting"},
      {ThreadStatus::Uninterruptible, 2, "Uninterruptible wait", "Uninterruptible"},
      {ThreadStatus::Other, 3, "Other", "Other"},
  };
  for (const StatusCase& c : cases) {
    EXPECT_EQ(thread_status_index(c.status), c.index);
    EXPECT_EQ(thread_status_display(c.status), c.display);
    EXPECT_EQ(thread_status_name(c.status), c.name);
  }
}

// Only R, S and D map to their own statuses; every other letter, including the NUL character,
// falls into Other.
TEST(ThreadStatus, KernelStateLetters) {
  const std::pair<char, ThreadStatus> cases[] = {
      {'R', ThreadStatus::Running}, {'S', ThreadStatus::Waiting}, {'D', ThreadStatus::Uninterruptible},
      {'T', ThreadStatus::Other},   {'t', ThreadStatus::Other},   {'Z', ThreadStatus::Other},
      {'I', ThreadStatus::Other},   {'X', ThreadStatus::Other},   {'\0', ThreadStatus::Other},
  };
  // Streaming the letter makes a failure report which case broke.
  for (auto [letter, status] : cases) EXPECT_EQ(thread_status_from_state_letter(letter), status) << letter;
}

// Fills every field: one thread with a two-frame stack, a cached id and all details set, one
// thread left at defaults, two libraries and a program.
ProcessPerformanceSample full_sample() {
  ProcessPerformanceSample sample;
  sample.process_uid = 0x1122334455667788ull;
  // Uses both LineNumberInfo factories, one of them with a negative value, so that both kinds of
  // call site pass through Callstack's encoding.
  Callstack two({CallSiteId{7, LineNumberInfo::line_number(12)}, CallSiteId{9, LineNumberInfo::bytecode_index(-4)}});
  two.cached_callstack_id = std::make_pair(3u, 4u);
  sample.callstacks = {{0x7f0000001000ull, two, ThreadStatus::Waiting, 17, 4242, "python3", "worker-1"},
                       {0x7f0000002000ull, Callstack(), ThreadStatus::Other}};
  sample.program = "python3 app.py";
  // 0.5 and 1.25 are exact in binary floating point, so the decoded floats compare bit for bit
  // equal.
  sample.native_thread_status_counts[UNKNOWN_FUNCTION_ID] = StatusCounts{{1, 0, 0, 2}};
  sample.native_thread_status_counts[0x55] = StatusCounts{{0.5f, 1.25f, 0, 0}};
  return sample;
}

TEST(ProcessPerformanceSample, RoundTrips) {
  // Checks both the all-default sample and the fully filled one.
  for (const ProcessPerformanceSample& sample : {ProcessPerformanceSample{}, full_sample()}) {
    ByteEncoder out;
    sample.encode(out);
    ByteDecoder in(out.bytes());
    auto decoded = ProcessPerformanceSample::decode(in);
    ASSERT_TRUE(decoded.ok()) << decoded.error().chain();
    EXPECT_EQ(decoded.value(), sample);
    if (!sample.callstacks.empty()) {  // carried, though equality ignores it
      EXPECT_EQ(decoded.value().callstacks[0].callstack.cached_callstack_id,
                sample.callstacks[0].callstack.cached_callstack_id);
    }
    // Decoding must consume exactly the bytes that encode wrote and leave no trailing bytes.
    EXPECT_EQ(in.remaining(), 0u);
  }
}

TEST(ProcessPerformanceSample, ByteLayout) {
  // Process 42, no threads: the uid, then two zero counts and an empty program.
  ProcessPerformanceSample empty;
  empty.process_uid = 42;
  ByteEncoder out;
  empty.encode(out);
  // The 32 bytes are four 8-byte fields: the uid, a thread count of 0, a library count of 0 and a
  // program length of 0.
  std::vector<uint8_t> expected(32, 0);
  expected[0] = 0x2A;
  EXPECT_EQ(out.bytes(), expected);

  // One thread with an empty call stack, Waiting; one library with counts (1, 0, 0, 0.5).
  ProcessPerformanceSample one;
  one.process_uid = 1;
  // The thread id 0x0102 is written little-endian as 02 01, and the kernel tid 0x0405 as 05 04.
  one.callstacks = {{0x0102, Callstack(), ThreadStatus::Waiting, 3, 0x0405, "py", "w"}};
  one.program = "x";
  one.native_thread_status_counts[0x0A] = StatusCounts{{1.0f, 0, 0, 0.5f}};
  ByteEncoder more;
  one.encode(more);
  // The float counts are their IEEE bits in little-endian order: 1.0 is 0x3F800000, written as 00
  // 00 80 3F, and 0.5 is 0x3F000000, written as 00 00 00 3F.
  std::vector<uint8_t> want = {1, 0, 0, 0, 0, 0, 0, 0,   // uid
                               1, 0, 0, 0, 0, 0, 0, 0,   // one thread
                               2, 1, 0, 0, 0, 0, 0, 0,   // its id
                               0, 0, 0, 0, 0, 0, 0, 0, 0,  // empty call stack, no cached id
                               1, 0, 0, 0,               // Waiting
                               3, 0, 0, 0, 0, 0, 0, 0,   // its serial
                               5, 4, 0, 0,               // its kernel tid
                               2, 0, 0, 0, 0, 0, 0, 0, 'p', 'y',  // its native name
                               1, 0, 0, 0, 0, 0, 0, 0, 'w',       // its Python name
                               1, 0, 0, 0, 0, 0, 0, 0,   // one library
                               0x0A, 0, 0, 0, 0, 0, 0, 0,  // its id
                               0, 0, 0x80, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x3F,
                               1, 0, 0, 0, 0, 0, 0, 0, 'x'};  // the program
  EXPECT_EQ(more.bytes(), want);
}

TEST(ProcessPerformanceSample, DecodeErrors) {
  ByteEncoder out;
  full_sample().encode(out);
  const std::vector<uint8_t> good = out.bytes();

  // Every truncation fails cleanly.
  for (size_t cut = 0; cut < good.size(); ++cut) {
    ByteDecoder in(good.data(), cut);
    EXPECT_FALSE(ProcessPerformanceSample::decode(in).ok()) << cut;
  }

  // A status index of 4 names the valid range.
  ProcessPerformanceSample one;
  // A single thread with an empty stack and status Other (index 3) puts the status field at a
  // fixed offset.
  one.callstacks = {{1, Callstack(), ThreadStatus::Other}};
  ByteEncoder bad;
  one.encode(bad);
  std::vector<uint8_t> bytes = bad.bytes();
  // The offset is 33: uid 8, thread count 8, thread id 8 and the 9-byte empty call stack. Writing
  // 4 into the status's low byte gives an index just past the last valid one.
  bytes[8 + 8 + 8 + 9] = 4;
  ByteDecoder in(bytes);
  auto decoded = ProcessPerformanceSample::decode(in);
  ASSERT_FALSE(decoded.ok());
  EXPECT_NE(decoded.error().message().find("variant index 0 <= i < 4"), std::string::npos);

  // A huge announced thread count fails without trying to reserve room for it.
  std::vector<uint8_t> huge(16, 0xFF);
  ByteDecoder huge_in(huge);
  EXPECT_FALSE(ProcessPerformanceSample::decode(huge_in).ok());
}

TEST(CallstackWithStatus, DefaultIsUnstartedAndSampledComparesContents) {
  EXPECT_EQ(CallstackWithStatus().tag, CallstackWithStatus::Tag::Unstarted);
  // a and b are two distinct allocations with equal contents, so the comparison at 140 has to
  // check contents and cannot stop at pointer identity.
  auto a = std::make_shared<const Callstack>(std::vector<CallSiteId>{{1, {}}});
  auto b = std::make_shared<const Callstack>(std::vector<CallSiteId>{{1, {}}});
  EXPECT_EQ(CallstackWithStatus::sampled(ThreadStatus::Running, a), CallstackWithStatus::sampled(ThreadStatus::Running, b));
  EXPECT_NE(CallstackWithStatus::sampled(ThreadStatus::Running, a), CallstackWithStatus::sampled(ThreadStatus::Waiting, a));
  // Neither value holds a stack, so only their tags tell them apart.
  EXPECT_NE(CallstackWithStatus::finished(), CallstackWithStatus::unstarted());
}

}  // namespace
}  // namespace kelvorine
