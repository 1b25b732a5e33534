#include "interposition/ready_to_interpose.hpp"

#include "core/next_allocator.hpp"
#include "core/thread_state.hpp"

namespace kelvorine {

volatile unsigned char READY_TO_INTERPOSE = 0;

namespace {
// Runs before the library's other static constructors, so that the next allocator is known and
// the thread-state key exists before any replacement looks at them.
__attribute__((constructor(101))) void on_library_load() {
  ensure_next_allocator();
  detail::ensure_thread_state_key();
  NoTracking guard;
  READY_TO_INTERPOSE = 1;
}
}  // namespace

}  // namespace kelvorine
