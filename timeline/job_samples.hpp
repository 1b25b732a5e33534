// Bounded timelines: for every key (a thread, or one native library's threads) a sequence of at
// most 1000 buckets. While a job is short each bucket is one sampling interval; whenever a
// sequence reaches 1000 buckets, neighbours are merged pairwise and the bucket width doubles, so
// memory stays bounded however long the job runs and every bucket spans a power-of-two number of
// intervals.
//
// Invariant, after every add_time_slice, for every key:
//   pending.size()   == slice_count % intervals_per_bucket   (the bucket in progress)
//   completed.size() == slice_count / intervals_per_bucket
// A key that first appears late is back-filled so that it holds for it too, which lines all keys
// up on one time axis.
//
// How a full bucket becomes one value, and how two neighbouring buckets merge, is the Strategy:
// RandomChoice keeps one real sample (for call stacks: never a blend of two), MeanThreadStatusCount
// averages thread counts.
//
// The bucket in progress grows with the bucket width (2048 slices after a day), for every key,
// also for threads that ended long ago. So each strategy keeps it in a form that gives exactly
// the result of keeping every value: RandomChoice as runs of equal consecutive values (an ended
// thread's Finished slices are one run), MeanThreadStatusCount as the running sum, which adds the
// same numbers in the same order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "timeline/pcg.hpp"
#include "timeline/process_sample.hpp"
#include "timeline/thread_status.hpp"

namespace kelvorine {

// A violated timeline invariant (states the invariant above excludes). The sampling thread turns it
// into a fatal internal error.
class TimelineInvariantError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// What a key holds for slices before it first appeared (back-fill) and for slices it is absent from.
template <typename I>
struct TimelineValue;

template <>
struct TimelineValue<CallstackWithStatus> {
  static CallstackWithStatus backfill() { return CallstackWithStatus::unstarted(); }
  static CallstackWithStatus missing() { return CallstackWithStatus::finished(); }
};

template <>
struct TimelineValue<StatusCounts> {
  static StatusCounts backfill() { return {}; }
  static StatusCounts missing() { return {}; }
};

// The values of a bucket in progress, as runs of equal consecutive values.
template <typename I>
class RunLengthPending {
 public:
  void push(I value) {
    ++size_;
    if (!runs_.empty() && runs_.back().first == value) {
      ++runs_.back().second;
      return;
    }
    runs_.emplace_back(std::move(value), 1);
  }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() {
    // A busy thread can leave many runs behind; their room is given back rather than kept for
    // every key until the end of the job.
    if (runs_.capacity() > 16) std::vector<std::pair<I, uint32_t>>().swap(runs_);
    else runs_.clear();
    size_ = 0;
  }
  // The value at `index` in arrival order (index < size()).
  const I& at(size_t index) const {
    for (const auto& [value, count] : runs_) {
      if (index < count) return value;
      index -= count;
    }
    throw TimelineInvariantError("pending index out of range");
  }

 private:
  std::vector<std::pair<I, uint32_t>> runs_;
  size_t size_ = 0;
};

// Keeps one of the bucket's values, chosen uniformly at random; merging keeps one of the two.
struct RandomChoice {
  template <typename I>
  using Pending = RunLengthPending<I>;

  template <typename I>
  static I reduce(const RunLengthPending<I>& pending, Pcg128& rng) {
    if (pending.empty()) throw TimelineInvariantError("This should never fail because period is never zero");
    return pending.at(rng.uniform_index(static_cast<uint32_t>(pending.size())));
  }
  template <typename I>
  static I merge(I& first, I& second, Pcg128& rng) {
    return rng.uniform_index(2) == 0 ? std::move(first) : std::move(second);
  }
};

// The values of a bucket in progress as their per-status sum, added in arrival order from 0.0 in
// 32-bit floating point, and their number.
class StatusCountSum {
 public:
  void push(const StatusCounts& value) {
    for (size_t s = 0; s < ALL_THREAD_STATUSES.size(); ++s) sum_.counts[s] += value.counts[s];
    ++size_;
  }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() {
    sum_ = {};
    size_ = 0;
  }
  const StatusCounts& sum() const { return sum_; }

 private:
  StatusCounts sum_;
  size_t size_ = 0;
};

// The mean thread count per status over the bucket's slices (absent slices count as zero).
struct MeanThreadStatusCount {
  template <typename I>
  using Pending = StatusCountSum;

  static StatusCounts reduce(const StatusCountSum& pending, Pcg128&) {
    StatusCounts mean = pending.sum();
    const float n = static_cast<float>(pending.size());
    for (float& total : mean.counts) total /= n;
    return mean;
  }
  static StatusCounts merge(const StatusCounts& first, const StatusCounts& second, Pcg128&) {
    StatusCounts mean;
    for (size_t s = 0; s < ALL_THREAD_STATUSES.size(); ++s) mean.counts[s] = (first.counts[s] + second.counts[s]) * 0.5f;
    return mean;
  }
};

template <typename I, typename Strategy>
struct Samples {
  typename Strategy::template Pending<I> pending;  // the bucket in progress, one value per slice
  std::vector<I> completed;                        // one reduced value per completed bucket

  // A key first met after `slice_count` slices: back-filled to line up with the others.
  static Samples make(uint32_t slice_count, uint32_t intervals_per_bucket) {
    if (intervals_per_bucket == 0) throw TimelineInvariantError("intervals per bucket is never zero");
    Samples samples;
    for (uint32_t i = 0; i < slice_count % intervals_per_bucket; ++i) samples.pending.push(TimelineValue<I>::backfill());
    samples.completed.assign(slice_count / intervals_per_bucket, TimelineValue<I>::backfill());
    return samples;
  }
};

// The finished timelines: each key's completed buckets, keys in order of first appearance.
template <typename K, typename I>
struct Timeline {
  std::vector<std::pair<K, std::vector<I>>> entries;
  uint32_t intervals_per_entry = 1;
};

template <typename K, typename I, typename Strategy>
class JobSamples {
 public:
  static constexpr uint32_t MAX_BUCKETS = 1000;
  using SamplesOf = Samples<I, Strategy>;

  JobSamples() : JobSamples(Pcg128::from_entropy()) {}
  explicit JobSamples(Pcg128 rng) : rng_(rng) {}

  // One time slice: at most one value per key (a repeated key keeps its first value).
  void add_time_slice(std::vector<std::pair<K, I>> slice) {
    ++generation_;
    size_t last = NONE;
    for (auto& [key, value] : slice) {
      auto [it, inserted] = index_.try_emplace(key, entries_.size());
      if (inserted) entries_.push_back(Entry{key, SamplesOf::make(slice_count_, intervals_per_bucket_), 0});
      Entry& entry = entries_[it->second];
      if (entry.seen_in != generation_) {
        entry.samples.pending.push(std::move(value));
        entry.seen_in = generation_;
      }
      last = it->second;
    }
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].seen_in == generation_) continue;
      entries_[i].samples.pending.push(TimelineValue<I>::missing());
      last = i;
    }

    const size_t filled = last == NONE ? 0 : entries_[last].samples.pending.size();
    if (filled == intervals_per_bucket_) {
      for (Entry& entry : entries_) {
        entry.samples.completed.push_back(Strategy::reduce(entry.samples.pending, rng_));
        entry.samples.pending.clear();
      }
    }

    ++slice_count_;
    if (uint64_t{slice_count_} == uint64_t{intervals_per_bucket_} * max_buckets_) {
      intervals_per_bucket_ *= 2;
      for (Entry& entry : entries_) halve(entry.samples.completed);
    }
  }

  // The timelines; the bucket in progress is dropped.
  Timeline<K, I> finish() && {
    Timeline<K, I> timeline;
    timeline.intervals_per_entry = intervals_per_bucket_;
    timeline.entries.reserve(entries_.size());
    for (Entry& entry : entries_) timeline.entries.emplace_back(std::move(entry.key), std::move(entry.samples.completed));
    entries_.clear();
    index_.clear();
    return timeline;
  }

  uint32_t slice_count() const { return slice_count_; }
  uint32_t intervals_per_bucket() const { return intervals_per_bucket_; }
  size_t key_count() const { return entries_.size(); }

  // The key's samples, or nullptr for a key never seen.
  const SamplesOf* find(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].samples;
  }
  // f(key, samples) for every key, in order of first appearance.
  template <typename F>
  void for_each(F&& f) const {
    for (const Entry& entry : entries_) f(entry.key, entry.samples);
  }

 private:
  static constexpr size_t NONE = ~size_t{0};

  struct Entry {
    K key;
    SamplesOf samples;
    uint64_t seen_in;  // generation of the last slice that held this key
  };

  void halve(std::vector<I>& completed) {
    const size_t half = completed.size() / 2;
    for (size_t i = 0; i < half; ++i) completed[i] = Strategy::merge(completed[2 * i], completed[2 * i + 1], rng_);
    completed.erase(completed.begin() + static_cast<std::ptrdiff_t>(half), completed.end());
  }

  Pcg128 rng_;
  std::vector<Entry> entries_;                      // in order of first appearance
  boost::unordered_flat_map<K, size_t> index_;      // key -> position in entries_
  uint32_t max_buckets_ = MAX_BUCKETS;
  uint32_t slice_count_ = 0;
  uint32_t intervals_per_bucket_ = 1;
  uint64_t generation_ = 0;                         // counts add_time_slice calls
};

// The two timelines of the sampler. A thread timeline is keyed by the process and the serial of the
// thread's frame stack (never reused within a process, unlike a pthread id or a kernel tid).
using ThreadKey = std::pair<performance::ProcessUid, uint64_t>;
using NativeThreadsKey = std::pair<performance::ProcessUid, FunctionId>;
using ThreadTimelines = JobSamples<ThreadKey, CallstackWithStatus, RandomChoice>;
using NativeThreadTimelines = JobSamples<NativeThreadsKey, StatusCounts, MeanThreadStatusCount>;

}  // namespace kelvorine
