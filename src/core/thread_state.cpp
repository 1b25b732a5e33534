#include "core/thread_state.hpp"

#include <malloc.h>

#include <atomic>

extern "C" void* __libc_malloc(size_t);
extern "C" void __libc_free(void*);

namespace kelvorine::detail {

pthread_key_t THREAD_STATE_KEY = 0;
__thread ThreadStateCell* CACHED_THREAD_STATE_CELL = nullptr;
__thread uint32_t SENDING_DEPTH = 0;

namespace {
std::atomic<bool> KEY_READY{false};
pthread_mutex_t KEY_MUTEX = PTHREAD_MUTEX_INITIALIZER;

void destroy_thread_state(void* value) {
  // Mark the slot first, so that allocations made by later destructors pass through instead of
  // creating a new cell that nobody would free. glibc calls us again (with the marker) while a
  // destructor round set values; keep the marker in place each time.
  pthread_setspecific(THREAD_STATE_KEY, DESTROYED_THREAD_STATE);
  CACHED_THREAD_STATE_CELL = nullptr;
  if (value != DESTROYED_THREAD_STATE) __libc_free(value);
}
}  // namespace

void ensure_thread_state_key() {
  if (KEY_READY.load(std::memory_order_acquire)) return;
  pthread_mutex_lock(&KEY_MUTEX);
  if (!KEY_READY.load(std::memory_order_relaxed)) {
    pthread_key_create(&THREAD_STATE_KEY, destroy_thread_state);
    KEY_READY.store(true, std::memory_order_release);
  }
  pthread_mutex_unlock(&KEY_MUTEX);
}

ThreadStateCell* create_thread_state_cell() {
  // pthread_setspecific may itself allocate (for keys beyond the first block), which re-enters
  // the replacements and so this function: that inner call sees "not tracking".
  static __attribute__((tls_model("initial-exec"))) thread_local bool creating = false;
  if (creating) return nullptr;
  creating = true;
  // The real allocator, so creating the cell never re-enters the replacements.
  auto* cell = static_cast<ThreadStateCell*>(__libc_malloc(sizeof(ThreadStateCell)));
  if (cell != nullptr) {
    cell->state = 0;
    cell->key = THREAD_STATE_KEY;
    if (pthread_setspecific(THREAD_STATE_KEY, cell) != 0) {
      __libc_free(cell);
      cell = nullptr;
    }
    CACHED_THREAD_STATE_CELL = cell;
  }
  creating = false;
  return cell;
}

__attribute__((noinline)) ThreadStateCell* thread_state_cell_uncached() {
  void* v = pthread_getspecific(THREAD_STATE_KEY);
  if (v == nullptr) return create_thread_state_cell();
  if (v == DESTROYED_THREAD_STATE) return nullptr;
  return static_cast<ThreadStateCell*>(v);
}

}  // namespace kelvorine::detail

namespace kelvorine {

void start_tracking_thread() {
  if (ThreadStateCell* c = thread_state_cell()) c->state = ThreadState(c->state).started().raw();
}

void reinitialize_THREAD_STATE() {
  if (ThreadStateCell* c = thread_state_cell()) c->state = 0;
}

ThreadState current_thread_state() {
  ThreadStateCell* c = thread_state_cell();
  return c ? ThreadState(c->state) : ThreadState();
}

void no_tracking_enter() {
  if (ThreadStateCell* c = thread_state_cell()) c->state = ThreadState(c->state).entered().raw();
}

void no_tracking_exit() {
  if (ThreadStateCell* c = thread_state_cell()) c->state = ThreadState(c->state).exited().raw();
}

}  // namespace kelvorine
