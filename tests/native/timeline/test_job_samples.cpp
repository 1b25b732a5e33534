// Bounded timelines: bucket widths and counts, back-fill of late keys, values for absent keys, the
// two reduction strategies, and finish.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "timeline/job_samples.hpp"

namespace kelvorine {
namespace {

using Key = ThreadKey;
using Tag = CallstackWithStatus::Tag;

// The one-frame callstack holds `function`, and tests pass the slice index, so values from
// different slices compare unequal and show which slice survived.
CallstackWithStatus sampled(uint64_t function) {
  return CallstackWithStatus::sampled(ThreadStatus::Running,
                                      std::make_shared<const Callstack>(std::vector<CallSiteId>{{function, {}}}));
}

// Two keys that differ only in their second field.
const Key A{1, 100}, B{1, 200};

// Slices in which each key is present; `from`/`until` bound the key's presence (half-open).
struct Presence {
  Key key;
  uint32_t from = 0;
  // The UINT32_MAX default keeps a key present up to the last slice.
  uint32_t until = UINT32_MAX;
};

// Slice s holds every key whose range covers s, each valued sampled(s). Seed 7 makes the random
// reductions repeatable, and the RandomChoice test relies on replaying it.
ThreadTimelines run(uint32_t slices, const std::vector<Presence>& keys) {
  ThreadTimelines samples(Pcg128(7));
  for (uint32_t s = 0; s < slices; ++s) {
    std::vector<std::pair<Key, CallstackWithStatus>> slice;
    for (const Presence& p : keys)
      if (s >= p.from && s < p.until) slice.emplace_back(p.key, sampled(s));
    samples.add_time_slice(std::move(slice));
  }
  return samples;
}

// Every key has the same shape: slice_count / width completed buckets and the remainder pending,
// e.g. 1001 slices of width 2 give 500 and 1.
void expect_invariant(const ThreadTimelines& samples) {
  samples.for_each([&](const Key&, const auto& s) {
    EXPECT_EQ(s.pending.size(), samples.slice_count() % samples.intervals_per_bucket());
    EXPECT_EQ(s.completed.size(), samples.slice_count() / samples.intervals_per_bucket());
  });
}

struct BucketCase {
  const char* name;
  uint32_t slices;
  std::vector<Presence> keys;
  uint32_t intervals_per_bucket;
  size_t completed;
  size_t pending;
};

class Buckets : public testing::TestWithParam<BucketCase> {};

TEST_P(Buckets, WidthAndCountsFollowTheSliceCount) {
  const BucketCase& c = GetParam();
  ThreadTimelines samples = run(c.slices, c.keys);
  EXPECT_EQ(samples.slice_count(), c.slices);
  EXPECT_EQ(samples.intervals_per_bucket(), c.intervals_per_bucket);
  ASSERT_EQ(samples.key_count(), c.keys.size());
  for (const Presence& p : c.keys) {
    const auto* s = samples.find(p.key);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->completed.size(), c.completed);
    EXPECT_EQ(s->pending.size(), c.pending);
  }
  expect_invariant(samples);
}

// The width stays 1 up to 999 slices, reaches 2 at 1000 with pairs merged into 500 buckets, then 4
// at 2000 and 8 at 4000, each time back to 500. B, arriving at slice 1500, still ends at 751 plus
// 1 like A, and A, absent after slice 10, keeps 600 buckets.
INSTANTIATE_TEST_SUITE_P(
    Timeline, Buckets,
    testing::Values(BucketCase{"one_slice", 1, {{A}}, 1, 1, 0},
                    BucketCase{"slices_999_width_1", 999, {{A}}, 1, 999, 0},
                    BucketCase{"slice_1000_merges_to_500_of_width_2", 1000, {{A}}, 2, 500, 0},
                    BucketCase{"slice_1001_has_one_pending", 1001, {{A}}, 2, 500, 1},
                    BucketCase{"slice_1999", 1999, {{A}}, 2, 999, 1},
                    BucketCase{"slice_2000_merges_to_500_of_width_4", 2000, {{A}}, 4, 500, 0},
                    BucketCase{"slice_4000_width_8", 4000, {{A}}, 8, 500, 0},
                    BucketCase{"late_key_lines_up", 1503, {{A}, {B, 1500}}, 2, 751, 1},
                    BucketCase{"key_gone_early_keeps_its_place", 1200, {{A, 0, 10}, {B}}, 2, 600, 0}),
    [](const testing::TestParamInfo<BucketCase>& info) { return info.param.name; });

TEST(Timeline, LateKeyIsBackFilledWithUnstarted) {
  // First seen at slice 1500, when buckets are 2 wide: 750 completed Unstarted buckets, nothing pending.
  ThreadTimelines samples = run(1500, {{A}});
  // This is slice 1500, with width 2, so B gets 1500 / 2 = 750 Unstarted buckets and its first
  // value goes to pending.
  samples.add_time_slice({{A, sampled(1)}, {B, sampled(1)}});
  const auto* b = samples.find(B);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->completed.size(), 750u);
  for (const auto& value : b->completed) EXPECT_EQ(value.tag, Tag::Unstarted);
  ASSERT_EQ(b->pending.size(), 1u);
  EXPECT_EQ(b->pending.at(0).tag, Tag::Sampled);
}

TEST(Timeline, AbsentKeyBecomesFinished) {
  // Seen in slices 0 to 9 only.
  Timeline<Key, CallstackWithStatus> timeline = run(20, {{A, 0, 10}, {B}}).finish();
  ASSERT_EQ(timeline.entries.size(), 2u);
  const auto& a = timeline.entries[0].second;
  ASSERT_EQ(a.size(), 20u);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(a[i].tag, Tag::Sampled) << i;
  for (size_t i = 10; i < 20; ++i) EXPECT_EQ(a[i].tag, Tag::Finished) << i;
}

TEST(Timeline, FinishDropsTheBucketInProgress) {
  struct Case {
    uint32_t slices;
    size_t entries;
    uint32_t intervals_per_entry;
  };
  // 5 slices give 5 width-1 entries; 1003 slices give 501 width-2 entries with the odd pending
  // slice dropped; 0 slices give no keys at all, but still width 1.
  for (Case c : {Case{5, 5, 1}, Case{1003, 501, 2}, Case{0, 0, 1}}) {
    Timeline<Key, CallstackWithStatus> timeline = run(c.slices, {{A}, {B}}).finish();
    EXPECT_EQ(timeline.intervals_per_entry, c.intervals_per_entry) << c.slices;
    ASSERT_EQ(timeline.entries.size(), c.slices == 0 ? 0u : 2u);
    for (const auto& [key, values] : timeline.entries) EXPECT_EQ(values.size(), c.entries) << c.slices;
  }
}

TEST(Timeline, KeysKeepTheOrderOfFirstAppearance) {
  ThreadTimelines samples(Pcg128(1));
  samples.add_time_slice({{B, sampled(1)}});
  samples.add_time_slice({{A, sampled(1)}, {B, sampled(1)}});
  Timeline<Key, CallstackWithStatus> timeline = std::move(samples).finish();
  ASSERT_EQ(timeline.entries.size(), 2u);
  EXPECT_EQ(timeline.entries[0].first, B);
  EXPECT_EQ(timeline.entries[1].first, A);
}

TEST(Timeline, EmptySlicesOnlyAdvanceTheCount) {
  ThreadTimelines samples(Pcg128(1));
  // Empty slices still count toward widening: after 1000 of them the width is 2, just as with
  // samples.
  for (int i = 0; i < 1000; ++i) samples.add_time_slice({});
  EXPECT_EQ(samples.slice_count(), 1000u);
  EXPECT_EQ(samples.key_count(), 0u);
  EXPECT_EQ(samples.intervals_per_bucket(), 2u);
  // A key arriving now lines up with the 500 buckets that passed.
  samples.add_time_slice({{A, sampled(1)}});
  EXPECT_EQ(samples.find(A)->completed.size(), 500u);
  expect_invariant(samples);
}

TEST(Timeline, RepeatedKeyInOneSliceKeepsItsFirstValue) {
  ThreadTimelines samples(Pcg128(1));
  // The second value for A in the same slice is ignored, so A still has one bucket holding the
  // first.
  samples.add_time_slice({{A, sampled(1)}, {A, sampled(2)}});
  const auto* a = samples.find(A);
  ASSERT_EQ(a->completed.size(), 1u);
  EXPECT_EQ(a->completed[0], sampled(1));
  expect_invariant(samples);
}

TEST(Timeline, RandomChoiceKeepsTheSampleTheGeneratorPicks) {
  // Width 2 after slice 1000: each later bucket is reduced from its two slices with one draw of
  // uniform_index(2), after the 500 merges that also drew uniform_index(2) each.
  ThreadTimelines samples = run(1002, {{A}});
  Pcg128 mirror(7);
  // The mirror replays the generator's draws in the same order, so its next draw is the one that
  // reduced slices 1000 and 1001 into bucket 501.
  for (int i = 0; i < 1000; ++i) mirror.uniform_index(1);  // the width-1 buckets
  for (int i = 0; i < 500; ++i) mirror.uniform_index(2);   // the merge at slice 1000
  const uint32_t pick = mirror.uniform_index(2);
  const auto* a = samples.find(A);
  ASSERT_EQ(a->completed.size(), 501u);
  EXPECT_EQ(a->completed.back(), sampled(1000 + pick));
}

TEST(Timeline, RandomChoiceMergeKeepsOneOfTheTwo) {
  // Both generators share seed 3, and a draw of 0 keeps the first argument.
  Pcg128 rng(3), mirror(3);
  for (int i = 0; i < 20; ++i) {
    CallstackWithStatus first = sampled(1), second = sampled(2);
    CallstackWithStatus kept = RandomChoice::merge(first, second, rng);
    EXPECT_EQ(kept, mirror.uniform_index(2) == 0 ? sampled(1) : sampled(2));
  }
}

TEST(Timeline, RandomChoiceOfNothingIsAnInvariantError) {
  Pcg128 rng(1);
  RunLengthPending<CallstackWithStatus> empty;
  // Reducing an empty pending set and make(3, 0) both throw rather than returning a value.
  EXPECT_THROW(RandomChoice::reduce(empty, rng), TimelineInvariantError);
  EXPECT_THROW((Samples<CallstackWithStatus, RandomChoice>::make(3, 0)), TimelineInvariantError);
}

TEST(Timeline, RunsGiveTheValueAtEachPosition) {
  // Equal neighbours share a run; reading by position sees every value in arrival order.
  RunLengthPending<CallstackWithStatus> pending;
  const std::vector<CallstackWithStatus> values = {sampled(1), sampled(1), CallstackWithStatus::finished(), sampled(1),
                                                   CallstackWithStatus::finished(), CallstackWithStatus::finished()};
  // The six values form four runs, yet size() and at() count values, not runs.
  for (const auto& v : values) pending.push(v);
  ASSERT_EQ(pending.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(pending.at(i), values[i]) << i;
  pending.clear();
  EXPECT_TRUE(pending.empty());
}

TEST(Timeline, RandomChoiceReducesToTheValueAtTheDrawnPosition) {
  for (uint64_t seed = 1; seed < 40; ++seed) {
    RunLengthPending<CallstackWithStatus> pending;
    std::vector<CallstackWithStatus> values;
    // Positions 0, 3 and 6 hold finished; the others hold sampled(0), sampled(1), sampled(2),
    // sampled(2). The draw is over all 7 positions, not over the runs.
    for (uint64_t i = 0; i < 7; ++i) values.push_back(i % 3 == 0 ? CallstackWithStatus::finished() : sampled(i / 2));
    for (const auto& v : values) pending.push(v);
    Pcg128 rng(seed), mirror(seed);
    EXPECT_EQ(RandomChoice::reduce(pending, rng), values[mirror.uniform_index(7)]) << seed;
  }
}

// Fields in the order running, waiting, uninterruptible, other.
StatusCounts counts(float running, float waiting, float uninterruptible, float other) {
  return StatusCounts{{running, waiting, uninterruptible, other}};
}

TEST(Timeline, NativeCountsAverageOverTheBucket) {
  // Width 2: two Waiting threads in one slice, the library absent in the next -> mean 1.0 Waiting.
  NativeThreadTimelines samples(Pcg128(1));
  const NativeThreadsKey lib{1, 0xabc};
  // 1000 slices of one Running thread merge into 500 buckets of (1,0,0,0). Slices 1000 and 1001
  // form bucket 501: (0,2,0,0) and an absent key that counts as zero, giving a mean of (0,1,0,0).
  for (int i = 0; i < 1000; ++i) samples.add_time_slice({{lib, counts(1, 0, 0, 0)}});
  samples.add_time_slice({{lib, counts(0, 2, 0, 0)}});
  samples.add_time_slice({});
  const auto* s = samples.find(lib);
  ASSERT_EQ(s->completed.size(), 501u);
  EXPECT_EQ(s->completed.back(), counts(0, 1, 0, 0));
  EXPECT_EQ(s->completed.front(), counts(1, 0, 0, 0));  // merged pairs of equal values
}

TEST(Timeline, MeanThreadStatusCountInSinglePrecision) {
  Pcg128 rng(1);
  StatusCountSum pending;
  // reduce sums in push order and divides by the count of 3, so the fourth field is
  // ((0.1+0.2)+0.3)/3 in float.
  for (const StatusCounts& c : {counts(1, 0, 3, 0.1f), counts(0, 1, 0, 0.2f), counts(0, 0, 0, 0.3f)}) pending.push(c);
  StatusCounts mean = MeanThreadStatusCount::reduce(pending, rng);
  EXPECT_EQ(mean, counts(1.0f / 3.0f, 1.0f / 3.0f, 1.0f, ((0.1f + 0.2f) + 0.3f) / 3.0f));
  // merge averages the two fields pairwise: (1+0)/2 = 0.5, (2+1)/2 = 1.5, (0+4)/2 = 2, (1+1)/2 =
  // 1.
  EXPECT_EQ(MeanThreadStatusCount::merge(counts(1, 2, 0, 1), counts(0, 1, 4, 1), rng), counts(0.5f, 1.5f, 2, 1));
}

}  // namespace
}  // namespace kelvorine
