/*
 * Builds the snapshot from the map that copy_thread_libraries returns.
 */
#include "core/native_threads_identifier.hpp"

namespace kelvorine {

NativeThreadsIdentifier NativeThreadsIdentifier::create() { return NativeThreadsIdentifier(copy_thread_libraries()); }

}  // namespace kelvorine
