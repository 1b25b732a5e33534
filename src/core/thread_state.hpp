// Per-thread memory-tracking state and the NoTracking guard.
//
// Every thread carries one 64-bit ThreadState:
//
//   63                              32 31            16 15             0
//   +---------------------------------+----------------+----------------+
//   |  byte counter (u32)             | guard depth    | tag            |
//   +---------------------------------+----------------+----------------+
//   tag: 0 Untracked, 1 Tracking, 2 Suspended; depth counts guards beyond the first.
//
// It lives in a small heap cell reached through a pthread key (not a C++ thread_local): the
// allocation replacements run inside the dynamic loader's and libc's own allocations, including
// during thread teardown after thread_local destructors have run, and a key with a destructor lets
// us mark the slot "destroyed" so that late allocations simply pass through.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <type_traits>

namespace kelvorine {

class ThreadState {
 public:
  enum Tag : uint16_t { Untracked = 0, Tracking = 1, Suspended = 2 };

  constexpr ThreadState() = default;
  constexpr explicit ThreadState(uint64_t raw) : raw_(raw) {}
  static constexpr ThreadState make(Tag tag, uint16_t depth, uint32_t counter) {
    return ThreadState((uint64_t{counter} << 32) | (uint64_t{depth} << 16) | tag);
  }

  constexpr uint64_t raw() const { return raw_; }
  constexpr Tag tag() const { return static_cast<Tag>(raw_ & 0xffff); }
  constexpr uint16_t depth() const { return static_cast<uint16_t>(raw_ >> 16); }
  constexpr uint32_t counter() const { return static_cast<uint32_t>(raw_ >> 32); }

  // Transitions of the guard and of enrolment; the counter is carried over in every case.
  constexpr ThreadState entered() const {
    switch (tag()) {
      case Tracking: return make(Suspended, 0, counter());
      case Suspended: return make(Suspended, depth() == 0xffff ? depth() : depth() + 1, counter());
      default: return *this;
    }
  }
  constexpr ThreadState exited() const {
    if (tag() != Suspended) return *this;
    if (depth() == 0) return make(Tracking, 0, counter());
    return make(Suspended, depth() - 1, counter());
  }
  constexpr ThreadState started() const { return tag() == Untracked ? make(Tracking, 0, 0) : *this; }

  constexpr bool operator==(const ThreadState&) const = default;

 private:
  uint64_t raw_ = 0;
};
static_assert(sizeof(ThreadState) == 8);

// The heap cell behind a thread's slot: the state followed by the key it belongs to.
struct ThreadStateCell {
  uint64_t state;
  pthread_key_t key;
};
static_assert(std::is_trivially_destructible_v<ThreadStateCell>);

// Slot value that marks a thread whose cell has been destroyed at thread exit.
inline void* const DESTROYED_THREAD_STATE = reinterpret_cast<void*>(uintptr_t{1});

namespace detail {
// Written once (load-time constructor, or the first lazy use before it); read everywhere.
extern pthread_key_t THREAD_STATE_KEY;
// A cache of this thread's cell in initial-exec TLS, so the allocation fast path costs one TLS
// load instead of a call to pthread_getspecific. The key still owns the cell: the cache is set
// when the cell is created and cleared by the key's destructor, after which the slot reads as
// destroyed.
extern __thread ThreadStateCell* CACHED_THREAD_STATE_CELL __attribute__((tls_model("initial-exec"), visibility("hidden")));
void ensure_thread_state_key();
ThreadStateCell* create_thread_state_cell();
// The slot read through the key: creates the cell on first use; nullptr once destroyed.
ThreadStateCell* thread_state_cell_uncached();
}  // namespace detail

// The calling thread's cell, created on first use; nullptr once the thread's slot is destroyed.
// Callers on the allocation hot path have already checked READY_TO_INTERPOSE, which is set only
// after the key exists.
inline ThreadStateCell* thread_state_cell_fast() {
  if (ThreadStateCell* cached = detail::CACHED_THREAD_STATE_CELL; __builtin_expect(cached != nullptr, 1)) return cached;
  return detail::thread_state_cell_uncached();
}
inline ThreadStateCell* thread_state_cell() {
  detail::ensure_thread_state_key();
  return thread_state_cell_fast();
}

// Tracking test of the allocation replacements.
inline bool is_tracking(const ThreadStateCell* cell) {
  return cell != nullptr && ThreadState(cell->state).tag() == ThreadState::Tracking;
}

// Enrolls the calling thread (Untracked -> Tracking); leaves other states alone.
void start_tracking_thread();
// Sets the calling thread back to Untracked (used in a forked child before re-initialising).
void reinitialize_THREAD_STATE();
// The calling thread's state (Untracked when its slot is destroyed).
ThreadState current_thread_state();

// Enter/exit without a guard object, for the few places that suspend a thread for good.
void no_tracking_enter();
void no_tracking_exit();

// Suspends tracking on the calling thread for the guard's scope.
class NoTracking {
 public:
  NoTracking() { no_tracking_enter(); }
  ~NoTracking() { no_tracking_exit(); }
  NoTracking(const NoTracking&) = delete;
  NoTracking& operator=(const NoTracking&) = delete;
};

namespace detail {
// Written only by its own thread. Initial-exec like the cell cache, and a plain integer: frees read
// it during thread teardown, after C++ thread_local destructors have run.
extern __thread uint32_t SENDING_DEPTH __attribute__((tls_model("initial-exec"), visibility("hidden")));
}  // namespace detail

// Marks the calling thread as inside the sender of tracking commands, that is holding the sender's
// lock or the channel's, for the guard's scope. A free made there (a channel buffer that grows, a
// dropped command) must not report: the report would wait for the lock this very thread holds. The
// sender drops commands given to it while the mark is set.
class SendingSection {
 public:
  SendingSection() { ++detail::SENDING_DEPTH; }
  ~SendingSection() { --detail::SENDING_DEPTH; }
  SendingSection(const SendingSection&) = delete;
  SendingSection& operator=(const SendingSection&) = delete;
};
inline bool is_sending() { return detail::SENDING_DEPTH != 0; }

}  // namespace kelvorine
