// The per-thread tracking state: the pure transitions of ThreadState, and the thread-local slot
// with its guard on real threads.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <thread>

#include "core/thread_state.hpp"

namespace kelvorine {
namespace {

using Tag = ThreadState::Tag;
constexpr Tag U = ThreadState::Untracked;
constexpr Tag T = ThreadState::Tracking;
constexpr Tag S = ThreadState::Suspended;

constexpr ThreadState st(Tag tag, uint16_t depth = 0, uint32_t counter = 0) {
  return ThreadState::make(tag, depth, counter);
}

// Bit layout: tag in bits 0-15, depth in 16-31, counter in 32-63.
static_assert(st(S, 0x1234, 0xdeadbeef).raw() == 0xdeadbeef'1234'0002ull);
static_assert(ThreadState().raw() == 0);

enum class Op { Enter, Exit, Start };

struct TransitionCase {
  const char* name;
  ThreadState before;
  Op op;
  ThreadState after;
};

constexpr uint32_t C = 0xfedcba98;  // a counter that must survive every transition but start

constexpr TransitionCase TRANSITIONS[] = {
    {"enter_untracked_stays_untracked", st(U), Op::Enter, st(U)},
    {"enter_tracking_suspends_at_depth_0", st(T, 0, C), Op::Enter, st(S, 0, C)},
    {"enter_suspended_nests", st(S, 0, C), Op::Enter, st(S, 1, C)},
    {"enter_suspended_deep", st(S, 41, C), Op::Enter, st(S, 42, C)},
    {"enter_saturates_at_65535", st(S, 65535, C), Op::Enter, st(S, 65535, C)},
    {"enter_just_below_saturation", st(S, 65534, C), Op::Enter, st(S, 65535, C)},
    {"exit_untracked_unchanged", st(U), Op::Exit, st(U)},
    {"exit_tracking_unchanged", st(T, 0, C), Op::Exit, st(T, 0, C)},
    {"exit_depth_0_resumes_tracking", st(S, 0, C), Op::Exit, st(T, 0, C)},
    {"exit_nested_unnests", st(S, 5, C), Op::Exit, st(S, 4, C)},
    {"exit_saturated_unnests", st(S, 65535, C), Op::Exit, st(S, 65534, C)},
    {"start_untracked_tracks_with_counter_0", st(U), Op::Start, st(T, 0, 0)},
    {"start_tracking_unchanged", st(T, 0, C), Op::Start, st(T, 0, C)},
    {"start_suspended_unchanged", st(S, 3, C), Op::Start, st(S, 3, C)},
};

constexpr ThreadState apply(ThreadState s, Op op) {
  switch (op) {
    case Op::Enter: return s.entered();
    case Op::Exit: return s.exited();
    case Op::Start: return s.started();
  }
  return s;
}

// The transitions are pure and usable at compile time.
static_assert(apply(st(T, 0, 7), Op::Enter) == st(S, 0, 7));
static_assert(apply(apply(st(T, 0, 7), Op::Enter), Op::Exit) == st(T, 0, 7));

class ThreadStateTransition : public testing::TestWithParam<TransitionCase> {};

TEST_P(ThreadStateTransition, MatchesTable) {
  const TransitionCase& c = GetParam();
  ThreadState after = apply(c.before, c.op);
  EXPECT_EQ(after.raw(), c.after.raw()) << std::hex << "before 0x" << c.before.raw();
  EXPECT_EQ(after.tag(), c.after.tag());
  EXPECT_EQ(after.depth(), c.after.depth());
  EXPECT_EQ(after.counter(), c.after.counter());
}

INSTANTIATE_TEST_SUITE_P(ThreadState, ThreadStateTransition, testing::ValuesIn(TRANSITIONS),
                         [](const testing::TestParamInfo<TransitionCase>& info) { return info.param.name; });

// Runs `body` on a fresh thread (so each case starts Untracked) and joins it.
void on_new_thread(const std::function<void()>& body) { std::thread(body).join(); }

TEST(ThreadStateSlot, NewThreadStartsUntrackedAndGuardLeavesItUntracked) {
  on_new_thread([] {
    EXPECT_EQ(current_thread_state(), st(U));
    {
      NoTracking guard;
      EXPECT_EQ(current_thread_state(), st(U));
      EXPECT_FALSE(is_tracking(thread_state_cell()));
    }
    EXPECT_EQ(current_thread_state(), st(U));
  });
}

TEST(ThreadStateSlot, NestedGuardsResumeTrackingOnlyAtTheOutermostExit) {
  on_new_thread([] {
    start_tracking_thread();
    thread_state_cell()->state = st(T, 0, 4096).raw();  // some counted bytes
    ASSERT_TRUE(is_tracking(thread_state_cell()));
    {
      NoTracking outer;
      EXPECT_EQ(current_thread_state(), st(S, 0, 4096));
      {
        NoTracking inner;
        EXPECT_EQ(current_thread_state(), st(S, 1, 4096));
        start_tracking_thread();  // a suspended thread is left as it is
        EXPECT_EQ(current_thread_state(), st(S, 1, 4096));
      }
      EXPECT_EQ(current_thread_state(), st(S, 0, 4096));
      EXPECT_FALSE(is_tracking(thread_state_cell()));
    }
    EXPECT_EQ(current_thread_state(), st(T, 0, 4096));
    EXPECT_TRUE(is_tracking(thread_state_cell()));
  });
}

TEST(ThreadStateSlot, StateIsPerThreadAndReinitializeClearsIt) {
  on_new_thread([] {
    start_tracking_thread();
    NoTracking guard;
    on_new_thread([] { EXPECT_EQ(current_thread_state(), st(U)); });  // another thread is unaffected
    EXPECT_EQ(current_thread_state(), st(S, 0, 0));
    thread_state_cell()->state = st(S, 9, 123).raw();
    reinitialize_THREAD_STATE();
    EXPECT_EQ(current_thread_state().raw(), 0u);
  });  // the guard's exit on an Untracked thread leaves it alone
}

// A key created after ours has its destructor run after ours at thread exit (glibc runs them in key
// order), so it observes the slot as the thread's teardown leaves it.
struct DestroyedObservation {
  bool ran = false;
  bool marker = false;
  bool tracking = true;
  uint64_t state = ~0ull;
  bool still_marker = false;
};
DestroyedObservation OBSERVED;
pthread_key_t LATER_KEY;

void observe_after_our_destructor(void*) {
  OBSERVED.ran = true;
  OBSERVED.marker = pthread_getspecific(detail::THREAD_STATE_KEY) == DESTROYED_THREAD_STATE;
  OBSERVED.tracking = is_tracking(thread_state_cell());
  OBSERVED.state = current_thread_state().raw();
  start_tracking_thread();  // must not create a new cell for a dying thread
  OBSERVED.still_marker = pthread_getspecific(detail::THREAD_STATE_KEY) == DESTROYED_THREAD_STATE;
}

TEST(ThreadStateSlot, DestroyedSlotCountsAsNotTrackingAndIsNotRecreated) {
  detail::ensure_thread_state_key();
  ASSERT_EQ(pthread_key_create(&LATER_KEY, observe_after_our_destructor), 0);
  if (LATER_KEY < detail::THREAD_STATE_KEY) {
    pthread_key_delete(LATER_KEY);
    GTEST_SKIP() << "the observing key does not come after the thread-state key";
  }
  OBSERVED = {};
  on_new_thread([] {
    start_tracking_thread();
    ASSERT_TRUE(is_tracking(thread_state_cell()));
    pthread_setspecific(LATER_KEY, reinterpret_cast<void*>(uintptr_t{42}));
  });
  pthread_key_delete(LATER_KEY);
  ASSERT_TRUE(OBSERVED.ran);
  EXPECT_TRUE(OBSERVED.marker);
  EXPECT_FALSE(OBSERVED.tracking);
  EXPECT_EQ(OBSERVED.state, 0u);
  EXPECT_TRUE(OBSERVED.still_marker);
}

}  // namespace
}  // namespace kelvorine
