/*
 * Checks the allocation tracker's accounting of heap blocks, anonymous mappings and reservations
 * against worked expectations and against a random model. Records are kept per process and
 * address, and their bytes are summed per interned call stack id. Each test drives add, free,
 * unmap, resident-update and release calls, then reads the running total, the per-id usage vector,
 * the peak total and its per-id snapshot, and most end by asking validate() for internal
 * consistency. A recurring rule is that the peak is captured just before any step that can shrink
 * the total, so a shrink never hides a higher earlier moment. Size compression of very large
 * blocks, call stack interning and combining ids back into call stacks are also covered.
 */
#include "memtrack/allocation_tracker.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "memtrack/allocation.hpp"
#include "callstack/callstack_interner.hpp"

namespace kelvorine {
namespace {

constexpr uint64_t MIB = uint64_t{1} << 20;

// Builds a one-frame stack whose only varying part is the function id, so distinct ids give
// distinct interned stacks; tests rely on stack_of(100), (101) and (102) becoming ids 0, 1 and 2.
Callstack stack_of(FunctionId f) { return Callstack({CallSiteId{f, LineNumberInfo::bytecode_index(4)}}); }

// Flattens a persistent per-id usage vector into a std::vector in index order so it can be
// compared whole; its length is the number of ids the vector held when it was taken.
std::vector<uint64_t> usage(const PersistentVector<uint64_t>& v) {
  std::vector<uint64_t> out;
  v.for_each([&](size_t, uint64_t x) { out.push_back(x); });
  return out;
}

// A tracker with three interned call stacks, ids 0, 1, 2.
class AllocationTrackerTest : public testing::Test {
 protected:
  // Interning in the order 100, 101, 102 fixes ids 0, 1 and 2, which is how every usage vector
  // below is indexed.
  void SetUp() override {
    for (FunctionId f : {100, 101, 102}) tracker.intern_callstack(stack_of(f));
  }
  // Uses EXPECT rather than ASSERT and prints the validator's message, so later checks in the same
  // test still run.
  void expect_valid() {
    auto status = tracker.validate();
    EXPECT_TRUE(status.ok()) << status.error().message();
  }
  AllocationTracker tracker;
};

// --- size compression ---

struct SizeCase {
  // Size handed to the tracker as reported by the allocation.
  uint64_t reported;
  // Bytes the tracker is expected to count after compression.
  uint64_t counted;
};

class AllocationSizeTest : public testing::TestWithParam<SizeCase> {};

// Checks compression on a bare Allocation and through a full add and free round trip; the free
// must subtract exactly what the add counted, so the total returns to 0 while the peak keeps the
// counted value.
TEST_P(AllocationSizeTest, CountsTheDecodedSize) {
  const auto [reported, counted] = GetParam();
  EXPECT_EQ(Allocation::make(3, reported).size(), counted);
  EXPECT_EQ(Allocation::make(3, reported).callstack_id, 3u);

  AllocationTracker tracker;
  tracker.intern_callstack(stack_of(1));
  ASSERT_TRUE(tracker.add_allocation(1, 0x1000, reported, 0));
  EXPECT_EQ(tracker.current_allocated_bytes(), counted);
  EXPECT_EQ(tracker.current_memory_usage().get(0), counted);
  tracker.free_allocation(1, 0x1000);  // adding and removing cancel exactly
  EXPECT_EQ(tracker.current_allocated_bytes(), 0u);
  EXPECT_EQ(tracker.peak_allocated_bytes(), counted);
  EXPECT_TRUE(tracker.validate().ok());
}

// Sizes below 2^31 are counted exactly; from 2^31 up they are counted in whole MiB, rounded to
// nearest with half rounding up, so 2048 MiB + 524287 bytes stays 2048 MiB while 2048 MiB + 524288
// becomes 2049 MiB, and the largest input caps at 0x7FFFFFFF MiB.
INSTANTIATE_TEST_SUITE_P(
    Sizes, AllocationSizeTest,
    testing::Values(SizeCase{0, 0}, SizeCase{16384, 16384}, SizeCase{2'147'483'647, 2'147'483'647},
                    SizeCase{2'147'483'648, 2048 * MIB}, SizeCase{3'221'225'472, 3072 * MIB},
                    SizeCase{2048 * MIB + 524'287, 2048 * MIB},  // rounds down
                    SizeCase{2048 * MIB + 524'288, 2049 * MIB},  // half a MiB rounds up
                    SizeCase{UINT64_MAX, uint64_t{0x7FFFFFFF} << 20}));  // saturates, never wraps

// --- heap allocations ---

TEST_F(AllocationTrackerTest, AddAndFreeAcrossProcesses) {
  // Records are keyed by process and address, so the same address in processes 1 and 2 gives two
  // entries; id 1 collects 50 + 7 = 57.
  tracker.add_allocation(1, 0x1000, 100, 0);
  tracker.add_allocation(2, 0x1000, 50, 1);  // same address, other process: a separate record
  tracker.add_allocation(1, 0x2000, 7, 1);
  EXPECT_EQ(tracker.current_allocated_bytes(), 157u);
  EXPECT_EQ(usage(tracker.current_memory_usage()), (std::vector<uint64_t>{100, 57, 0}));
  EXPECT_EQ(tracker.allocation_count(), 3u);
  expect_valid();

  // Only process 2's record goes, taking its 50 bytes from id 1: 157 - 50 = 107.
  tracker.free_allocation(2, 0x1000);
  EXPECT_EQ(usage(tracker.current_memory_usage()), (std::vector<uint64_t>{100, 7, 0}));
  EXPECT_EQ(tracker.current_allocated_bytes(), 107u);
  expect_valid();
}

// Frees at an unknown address, in an unknown process, and an unmap over an address held only by a
// heap block all leave the counts unchanged.
TEST_F(AllocationTrackerTest, UnknownFreesChangeNothing) {
  tracker.add_allocation(1, 0x1000, 100, 0);
  tracker.free_allocation(1, 0x9999);
  tracker.free_allocation(77, 0x1000);  // a process never seen
  tracker.free_anon_mmap(1, 0x1000, 4096);
  EXPECT_EQ(tracker.current_allocated_bytes(), 100u);
  EXPECT_EQ(usage(tracker.current_memory_usage()), (std::vector<uint64_t>{100, 0, 0}));
  EXPECT_EQ(tracker.peak_allocated_bytes(), 100u);  // the peak check still ran
  expect_valid();
}

TEST_F(AllocationTrackerTest, SameAddressTwiceKeepsOnlyTheSecondRecord) {
  // A second allocation at a live address means the first block was released unseen (realloc, a
  // thread that was not tracking); only the second one is still there.
  tracker.add_allocation(1, 0x1000, 100, 0);
  // Replacing the live record first runs the peak check at total 100, then takes id 0's 100 bytes
  // away and adds 30 to id 1.
  tracker.add_allocation(1, 0x1000, 30, 1);
  EXPECT_EQ(tracker.current_allocated_bytes(), 30u);
  EXPECT_EQ(usage(tracker.current_memory_usage()), (std::vector<uint64_t>{0, 30, 0}));
  EXPECT_EQ(tracker.peak_allocated_bytes(), 100u);  // the first block's moment was a peak
  expect_valid();
  // One free removes the single surviving record; no entry for the replaced 100-byte block
  // remains.
  tracker.free_allocation(1, 0x1000);
  EXPECT_EQ(tracker.current_allocated_bytes(), 0u);
  EXPECT_EQ(tracker.allocation_count(), 0u);
  expect_valid();
}

// Only ids 0 to 2 exist, so ids 3 and 1000 are refused and nothing is recorded.
TEST_F(AllocationTrackerTest, RejectsIdsNeverInterned) {
  EXPECT_FALSE(tracker.add_allocation(1, 0x1000, 100, 3));
  EXPECT_FALSE(tracker.add_anon_mmap(1, 0x1000, 100, 1000));
  EXPECT_EQ(tracker.current_allocated_bytes(), 0u);
  EXPECT_EQ(tracker.allocation_count(), 0u);
  expect_valid();
}

// --- peak capture ---

TEST_F(AllocationTrackerTest, PeakIsTheSnapshotBeforeTheFirstShrink) {
  // The total reaches 15 just before the free of 0xB, which captures {10, 5, 0}; afterwards it
  // never goes above 13, so the explicit check at the end keeps 15.
  tracker.add_allocation(1, 0xA, 10, 0);
  tracker.add_allocation(1, 0xB, 5, 1);
  tracker.free_allocation(1, 0xB);
  tracker.add_allocation(1, 0xC, 3, 2);
  tracker.free_allocation(1, 0xC);
  tracker.check_if_new_peak();
  EXPECT_EQ(tracker.peak_allocated_bytes(), 15u);
  EXPECT_EQ(usage(tracker.peak_memory_usage()), (std::vector<uint64_t>{10, 5, 0}));
  EXPECT_EQ(tracker.current_allocated_bytes(), 10u);
  EXPECT_EQ(usage(tracker.current_memory_usage()), (std::vector<uint64_t>{10, 0, 0}));
  expect_valid();

  // Combining the peak turns the snapshot back into call stacks and leaves out id 2, whose peak
  // bytes are 0.
  auto peak = tracker.combine_callstacks(true, nullptr);
  ASSERT_EQ(peak.data.size(), 2u);
  EXPECT_EQ(peak.data.at(stack_of(100)), 10u);
  EXPECT_EQ(peak.data.at(stack_of(101)), 5u);
}

// Both blocks lift the total to 10, but the second moment only equals the peak, so the snapshot
// from the first is kept; replacement needs a strictly higher total.
TEST_F(AllocationTrackerTest, EqualMaximaKeepTheFirstSnapshot) {
  tracker.add_allocation(1, 0xA, 10, 0);
  tracker.free_allocation(1, 0xA);
  tracker.add_allocation(1, 0xB, 10, 1);
  tracker.free_allocation(1, 0xB);
  EXPECT_EQ(tracker.peak_allocated_bytes(), 10u);
  EXPECT_EQ(usage(tracker.peak_memory_usage()), (std::vector<uint64_t>{10, 0, 0}));
}

TEST_F(AllocationTrackerTest, PeakSnapshotIsUnaffectedByLaterWritesAndNewIds) {
  tracker.add_allocation(1, 0xA, 10, 0);
  tracker.check_if_new_peak();
  auto [id, fresh] = tracker.intern_callstack(stack_of(103));
  ASSERT_TRUE(fresh);
  // Id 3 is interned after the snapshot taken at total 10, so only a later capture can include it.
  tracker.add_allocation(1, 0xB, 1, id);
  tracker.free_allocation(1, 0xA);  // 11 > 10: a new peak first, then the shrink
  // Total 1 + 4 = 5 stays below 11, leaving the snapshot taken before the free in place.
  tracker.add_allocation(1, 0xC, 4, 0);
  EXPECT_EQ(usage(tracker.peak_memory_usage()), (std::vector<uint64_t>{10, 0, 0, 1}));
  EXPECT_EQ(usage(tracker.current_memory_usage()), (std::vector<uint64_t>{4, 0, 0, 1}));
  expect_valid();

  // A snapshot shorter than the id list counts missing ids as 0.
  AllocationTracker other;
  other.intern_callstack(stack_of(1));
  other.add_allocation(1, 0xA, 8, 0);
  other.check_if_new_peak();
  auto [late, is_new] = other.intern_callstack(stack_of(2));
  other.add_allocation(1, 0xB, 2, late);
  // The snapshot predates id 1, so it holds a single entry, and validate accepts that shorter
  // length.
  EXPECT_EQ(other.peak_memory_usage().size(), 1u);
  EXPECT_TRUE(other.validate().ok());
  auto peak = other.combine_callstacks(true, nullptr);  // the check makes 10 the new peak
  EXPECT_EQ(peak.data.size(), 2u);
}

// --- anonymous mappings ---

TEST_F(AllocationTrackerTest, UnmapMiddleOfTwelveKib) {
  // The mapping spans 0x10000 to 0x13000; unmapping its middle page leaves two pieces totalling
  // 8192, both still charged to id 2.
  tracker.add_anon_mmap(1, 0x10000, 12288, 2);
  tracker.free_anon_mmap(1, 0x11000, 4096);
  EXPECT_EQ(tracker.current_allocated_bytes(), 8192u);
  EXPECT_EQ(usage(tracker.current_memory_usage()), (std::vector<uint64_t>{0, 0, 8192}));
  // The unmap captured the peak of 12288 before shrinking.
  EXPECT_EQ(tracker.peak_allocated_bytes(), 12288u);
  expect_valid();
}

TEST_F(AllocationTrackerTest, UnmapAcrossTwoMappingsSubtractsEachOverlap) {
  // Process 1 maps 0x10000 to 0x12000 for id 0 and 0x12000 to 0x14000 for id 1; unmapping 0x11000
  // to 0x13000 takes 0x1000 from the top of the first and 0x1000 from the bottom of the second.
  tracker.add_anon_mmap(1, 0x10000, 0x2000, 0);
  tracker.add_anon_mmap(1, 0x12000, 0x2000, 1);
  tracker.add_anon_mmap(2, 0x11000, 0x2000, 2);  // other process: untouched
  tracker.free_anon_mmap(1, 0x11000, 0x2000);
  EXPECT_EQ(usage(tracker.current_memory_usage()), (std::vector<uint64_t>{0x1000, 0x1000, 0x2000}));
  EXPECT_EQ(tracker.current_allocated_bytes(), 0x4000u);
  expect_valid();
}

// --- reservations: counted by their measured resident bytes ---

TEST_F(AllocationTrackerTest, ReservationCountsItsResidentBytesAndThePeakSeesEveryDrop) {
  // The reservation is 1024 MiB long but counts only the resident bytes last set for it, clamped
  // to that length.
  tracker.add_reservation(1, 0x100000, 1024 * MIB, 0);
  EXPECT_EQ(tracker.current_allocated_bytes(), 0u);  // reserved, nothing resident yet
  tracker.set_reservation_resident(1, 0x100000, 100 * MIB);
  tracker.add_allocation(1, 0xA, 5 * MIB, 1);
  tracker.set_reservation_resident(1, 0x100000, 50 * MIB);  // a drop: the peak is taken before it
  tracker.set_reservation_resident(1, 0x100000, 90 * MIB);
  // The total is 100 + 5 = 105 MiB just before the drop to 50 MiB; the rise to 90 MiB afterwards
  // makes 95 MiB, which is lower, so 105 MiB stays.
  EXPECT_EQ(tracker.peak_allocated_bytes(), 105 * MIB);
  EXPECT_EQ(usage(tracker.peak_memory_usage()), (std::vector<uint64_t>{100 * MIB, 5 * MIB, 0}));
  EXPECT_EQ(tracker.current_allocated_bytes(), 95 * MIB);
  tracker.set_reservation_resident(1, 0x100000, 2048 * MIB);  // never more than its length
  EXPECT_EQ(usage(tracker.current_memory_usage()), (std::vector<uint64_t>{1024 * MIB, 5 * MIB, 0}));
  tracker.set_reservation_resident(1, 0x200000, 7 * MIB);  // no reservation starts there
  tracker.set_reservation_resident(2, 0x100000, 7 * MIB);  // nor in that process
  // The 1024 MiB clamp plus the 5 MiB block; the two updates at unmatched places were ignored.
  EXPECT_EQ(tracker.current_allocated_bytes(), 1029 * MIB);
  expect_valid();
}

TEST_F(AllocationTrackerTest, UnmappingPartOfAReservationLeavesPiecesThatCountOnceMeasured) {
  const uint64_t start = 0x40000000;
  // The reservation spans start to start + 12 MiB.
  tracker.add_reservation(1, start, 12 * MIB, 2);
  tracker.set_reservation_resident(1, start, 9 * MIB);
  tracker.free_anon_mmap(1, start + 4 * MIB, 4 * MIB);  // the middle: pieces at start and start + 8 MiB
  // The pieces left by the unmap count nothing until they are measured again, so the total falls
  // from 9 MiB to 0 even though 8 MiB of the range remain.
  EXPECT_EQ(tracker.current_allocated_bytes(), 0u);
  EXPECT_EQ(tracker.peak_allocated_bytes(), 9 * MIB);
  tracker.set_reservation_resident(1, start, 4 * MIB);
  tracker.set_reservation_resident(1, start + 8 * MIB, 6 * MIB);  // at most the piece's 4 MiB
  // 4 MiB for the first piece plus the second piece's 6 MiB clamped to its 4 MiB length.
  EXPECT_EQ(tracker.current_allocated_bytes(), 8 * MIB);
  expect_valid();
  // Unmapping the whole range removes both pieces and their measured bytes.
  tracker.free_anon_mmap(1, start, 12 * MIB);
  tracker.free_anon_mmap(1, start, 12 * MIB);  // again: nothing left to remove
  EXPECT_EQ(tracker.current_allocated_bytes(), 0u);
  EXPECT_EQ(tracker.reservation_count(), 0u);
  expect_valid();
}

TEST_F(AllocationTrackerTest, ANewReservationReplacesWhatItOverlapsAndResetForgetsThem) {
  // The first reservation spans 0x100000 to 0x900000.
  tracker.add_reservation(1, 0x100000, 8 * MIB, 0);
  tracker.set_reservation_resident(1, 0x100000, 8 * MIB);
  tracker.add_reservation(1, 0x300000, 8 * MIB, 1);  // cut out of the first, whose rest counts 0
  // The peak of 8 MiB was captured before the cut; the remaining piece, 0x100000 to 0x300000,
  // counts 0 until measured again, so the total is 0 with two reservations held.
  EXPECT_EQ(tracker.peak_allocated_bytes(), 8 * MIB);
  EXPECT_EQ(tracker.current_allocated_bytes(), 0u);
  EXPECT_EQ(tracker.reservation_count(), 2u);
  tracker.set_reservation_resident(1, 0x300000, 3 * MIB);
  expect_valid();
  tracker.reset();
  EXPECT_EQ(tracker.reservation_count(), 0u);
  // Reset removed every reservation, so this update finds nothing to set and the total stays 0.
  tracker.set_reservation_resident(1, 0x300000, 3 * MIB);
  EXPECT_EQ(tracker.current_allocated_bytes(), 0u);
  expect_valid();
}

// A zero-length map records nothing for id 1 and a zero-length unmap removes nothing, so only the
// 4096-byte mapping counts until it is unmapped in full.
TEST_F(AllocationTrackerTest, ZeroSizedMappingsDoNothing) {
  tracker.add_anon_mmap(1, 0x10000, 4096, 0);
  tracker.add_anon_mmap(1, 0x20000, 0, 1);
  tracker.free_anon_mmap(1, 0x10000, 0);
  EXPECT_EQ(tracker.current_allocated_bytes(), 4096u);
  EXPECT_EQ(usage(tracker.current_memory_usage()), (std::vector<uint64_t>{4096, 0, 0}));
  tracker.free_anon_mmap(1, 0x10000, 4096);
  EXPECT_EQ(tracker.current_allocated_bytes(), 0u);
  expect_valid();
}

// --- an ended process ---

TEST_F(AllocationTrackerTest, EndedProcessReleasesEverythingItHeldAndNothingElse) {
  // Process 1 ends up holding 100 bytes and one page; process 2 holds 40 bytes, 3 MiB and a
  // mapping that the unmap cuts into two 0x1000 pieces.
  tracker.add_allocation(1, 0x1000, 100, 0);
  tracker.add_allocation(2, 0x1000, 40, 0);       // same address, the process that ends
  tracker.add_allocation(2, 0x2000, 3 * MIB, 1);
  tracker.add_anon_mmap(2, 0x10000, 0x3000, 2);
  tracker.free_anon_mmap(2, 0x11000, 0x1000);     // split in two ranges: both go
  tracker.add_anon_mmap(1, 0x10000, 0x1000, 2);
  const uint64_t peak = 100 + 40 + 3 * MIB + 0x3000;  // before the unmap; reached again since
  // Release drops every heap record and both mapping pieces of process 2, leaving process 1's 100
  // bytes and its 0x1000 page.
  tracker.release_process(2);
  EXPECT_EQ(tracker.current_allocated_bytes(), 100u + 0x1000);
  EXPECT_EQ(usage(tracker.current_memory_usage()), (std::vector<uint64_t>{100, 0, 0x1000}));
  EXPECT_EQ(tracker.allocation_count(), 1u);
  // The peak was reached while the process was alive, and it stays.
  EXPECT_EQ(tracker.peak_allocated_bytes(), peak);
  // Id 0's 140 is 100 + 40 from both processes and id 2's 0x3000 is process 2's whole mapping
  // before the split; process 1's later page only brought the total back to equal, so this
  // snapshot stays.
  EXPECT_EQ(usage(tracker.peak_memory_usage()), (std::vector<uint64_t>{140, 3 * MIB, 0x3000}));
  expect_valid();

  // Its later frees find nothing; its address can be used again by a new process of that id.
  tracker.free_allocation(2, 0x2000);
  tracker.free_anon_mmap(2, 0x10000, 0x3000);
  EXPECT_EQ(tracker.current_allocated_bytes(), 100u + 0x1000);
  // A fresh record at an address the ended process used is counted normally.
  tracker.add_allocation(2, 0x2000, 8, 1);
  EXPECT_EQ(tracker.current_allocated_bytes(), 100u + 0x1000 + 8);
  expect_valid();
}

TEST_F(AllocationTrackerTest, EndedProcessAfterAHigherTotalKeepsThatPeak) {
  // The process ends after the total grew past the old peak: that total is captured first.
  tracker.add_allocation(2, 0x1000, 200, 0);
  tracker.free_allocation(2, 0x1000);            // peak 200
  tracker.add_allocation(2, 0x1000, 150, 0);
  tracker.add_allocation(1, 0x1000, 80, 1);      // 230 > 200, not yet captured
  // Release runs the peak check first, capturing 230 as {150, 80, 0}, and only then removes
  // process 2's 150 bytes.
  tracker.release_process(2);
  EXPECT_EQ(tracker.peak_allocated_bytes(), 230u);
  EXPECT_EQ(usage(tracker.peak_memory_usage()), (std::vector<uint64_t>{150, 80, 0}));
  EXPECT_EQ(tracker.current_allocated_bytes(), 80u);
  tracker.release_process(2);                    // again, or one never seen: nothing changes
  tracker.release_process(9);
  EXPECT_EQ(tracker.current_allocated_bytes(), 80u);
  EXPECT_EQ(tracker.peak_allocated_bytes(), 230u);
  expect_valid();
}

// --- reset, interning, combining ---

TEST_F(AllocationTrackerTest, ResetKeepsIdsAndNumberingContinues) {
  // Id 1's block is freed before the reset, so only id 2's mapping is live when reset clears the
  // counts and records.
  tracker.add_allocation(1, 0x1000, 100, 1);
  tracker.add_anon_mmap(1, 0x10000, 4096, 2);
  tracker.free_allocation(1, 0x1000);
  tracker.reset();
  EXPECT_EQ(tracker.current_allocated_bytes(), 0u);
  EXPECT_EQ(tracker.peak_allocated_bytes(), 0u);
  EXPECT_EQ(usage(tracker.current_memory_usage()), (std::vector<uint64_t>{0, 0, 0}));
  // Reset empties the peak snapshot, while the current vector keeps one zero entry per id.
  EXPECT_EQ(tracker.peak_memory_usage().size(), 0u);
  expect_valid();

  // Interned ids survive reset: stack 101 is still id 1, and the next new stack continues at 3.
  EXPECT_EQ(tracker.intern_callstack(stack_of(101)), (std::pair<CallstackId, bool>{1, false}));
  EXPECT_EQ(tracker.intern_callstack(stack_of(555)), (std::pair<CallstackId, bool>{3, true}));
  // Interning a new id grows the current usage vector to four entries.
  EXPECT_EQ(tracker.current_memory_usage().size(), 4u);
  tracker.free_anon_mmap(1, 0x10000, 4096);  // recorded before the reset: forgotten
  EXPECT_EQ(tracker.current_allocated_bytes(), 0u);
  expect_valid();
}

// Both the peak and the current combine give empty maps when nothing was allocated, including for
// a tracker with no ids.
TEST_F(AllocationTrackerTest, CombineWithNothingIsEmpty) {
  EXPECT_TRUE(tracker.combine_callstacks(true, nullptr).data.empty());
  EXPECT_TRUE(tracker.combine_callstacks(false, nullptr).data.empty());
  EXPECT_TRUE(AllocationTracker().combine_callstacks(true, nullptr).data.empty());
}

TEST_F(AllocationTrackerTest, CombineCurrentCarriesFunctionsAndCleaner) {
  tracker.functions().insert(100, FunctionLocation{"a.py", "f"});
  tracker.add_allocation(1, 0x1000, 64, 0);
  tracker.add_allocation(1, 0x2000, 32, 2);
  auto cleaner = std::make_shared<IdentityCallstackCleanup>();
  // Ids 0 and 2 hold bytes and id 1 holds none, so the map has two entries; the cleaner is passed
  // through as the same pointer.
  auto combined = tracker.combine_callstacks(false, cleaner);
  EXPECT_EQ(combined.data.size(), 2u);
  EXPECT_EQ(combined.data.at(stack_of(100)), 64u);
  EXPECT_EQ(combined.data.at(stack_of(102)), 32u);
  EXPECT_EQ(combined.cleaner.get(), cleaner.get());

  // The function names are a snapshot: later registrations do not reach it.
  tracker.functions().insert(100, FunctionLocation{"b.py", "g"});
  tracker.functions().insert(101, FunctionLocation{"c.py", "h"});
  // The tracker now maps 100 to b.py and holds two entries, yet the combined copy, taken before
  // these inserts, still has a.py for 100 and nothing for 101.
  ASSERT_NE(combined.functions.find(100), nullptr);
  EXPECT_EQ(*combined.functions.find(100), (FunctionLocation{"a.py", "f"}));
  EXPECT_EQ(combined.functions.find(101), nullptr);
  EXPECT_EQ(tracker.functions().size(), 2u);
}

// Interning ignores cached_callstack_id, so plain and cached share id 0; ids are handed out from 0
// in first-seen order, and the empty stack gets one of its own.
TEST(CallstackInternerTest, CachedIdOnlyDifferencesInternToOneId) {
  CallstackInterner interner(SeededHasher::from_seed(1));
  Callstack plain = stack_of(5);
  Callstack cached = stack_of(5);
  cached.cached_callstack_id = std::make_pair(1u, 2u);
  EXPECT_EQ(interner.intern(plain), (std::pair<CallstackId, bool>{0, true}));
  EXPECT_EQ(interner.intern(cached), (std::pair<CallstackId, bool>{0, false}));
  EXPECT_EQ(interner.intern(Callstack()), (std::pair<CallstackId, bool>{1, true}));
  EXPECT_EQ(interner.intern(stack_of(6)), (std::pair<CallstackId, bool>{2, true}));

  // The reverse map is indexed by id and dereferences to the stored stacks, so entry 0 compares
  // equal to the plain form.
  auto reverse = interner.get_reverse_map();
  ASSERT_EQ(reverse.size(), 3u);
  EXPECT_EQ(*reverse.at(0), plain);
  EXPECT_EQ(*reverse.at(1), Callstack());
  EXPECT_EQ(*reverse.at(2), stack_of(6));
}

// A random mix of every heap operation, and processes ending, against a plain model: totals,
// per-id bytes and the peak.
TEST(AllocationTrackerModelTest, RandomOperationsMatchModel) {
  AllocationTracker tracker;
  // A fixed seed makes any mismatch reproducible, and the failing step number is printed.
  std::mt19937_64 rng(7);
  constexpr int IDS = 20;
  for (int i = 0; i < IDS; ++i) tracker.intern_callstack(stack_of(static_cast<FunctionId>(i)));
  // The model keys records by process and address like the tracker and stores the id with the
  // compressed size, so frees subtract exactly what was added.
  std::map<std::pair<uint32_t, uint64_t>, std::pair<CallstackId, uint64_t>> live;  // heap records
  std::vector<uint64_t> model_usage(IDS, 0);
  uint64_t model_total = 0, model_peak = 0;
  std::vector<uint64_t> model_peak_usage(IDS, 0);
  // Mirrors the tracker's rule: capture only on a strictly higher total, called before every step
  // that can shrink it.
  auto observe_peak = [&] {
    if (model_total > model_peak) {
      model_peak = model_total;
      model_peak_usage = model_usage;
    }
  };
  for (int step = 0; step < 20'000; ++step) {
    const uint32_t pid = static_cast<uint32_t>(rng() % 2);
    const uint64_t address = (rng() % 64) * 0x1000;
    const auto id = static_cast<CallstackId>(rng() % IDS);
    // About one step in 500 ends a process: the peak is observed, then every model record of that
    // process is removed, as release_process does.
    if (rng() % 500 == 0) {  // the process ends
      observe_peak();
      for (auto it = live.begin(); it != live.end();) {
        if (it->first.first != pid) {
          ++it;
          continue;
        }
        model_total -= it->second.second;
        model_usage[it->second.first] -= it->second.second;
        it = live.erase(it);
      }
      tracker.release_process(pid);
    } else if (rng() % 2 == 0) {
      // One size in three lies in [2^31, 2^31 + 2^32), exercising the MiB rounding; the rest are
      // small sizes counted exactly.
      uint64_t size = rng() % 3 == 0 ? (uint64_t{1} << 31) + rng() % (uint64_t{1} << 32) : rng() % 100'000;
      uint64_t counted = Allocation::make(id, size).size();
      auto it = live.find({pid, address});
      // Replacing a live record shrinks before it grows, so the peak is observed first, as the
      // tracker does.
      if (it != live.end()) {
        observe_peak();
        model_total -= it->second.second;
        model_usage[it->second.first] -= it->second.second;
      }
      live[{pid, address}] = {id, counted};
      model_total += counted;
      model_usage[id] += counted;
      tracker.add_allocation(pid, address, size, id);
    } else {
      // Every free observes the peak, even when the address is unknown, matching the tracker's
      // check on each free.
      observe_peak();
      auto it = live.find({pid, address});
      if (it != live.end()) {
        model_total -= it->second.second;
        model_usage[it->second.first] -= it->second.second;
        live.erase(it);
      }
      tracker.free_allocation(pid, address);
    }
    ASSERT_EQ(tracker.current_allocated_bytes(), model_total) << step;
  }
  // A final observe and check_if_new_peak capture any rise since the last shrink.
  observe_peak();
  tracker.check_if_new_peak();
  EXPECT_EQ(usage(tracker.current_memory_usage()), model_usage);
  EXPECT_EQ(tracker.peak_allocated_bytes(), model_peak);
  std::vector<uint64_t> peak = usage(tracker.peak_memory_usage());
  // Pads a snapshot shorter than IDS with zeros, since ids it lacks count as 0.
  peak.resize(IDS, 0);
  EXPECT_EQ(peak, model_peak_usage);
  EXPECT_GE(tracker.peak_allocated_bytes(), tracker.current_allocated_bytes());
  auto status = tracker.validate();
  EXPECT_TRUE(status.ok()) << status.error().message();
}

}  // namespace
}  // namespace kelvorine
