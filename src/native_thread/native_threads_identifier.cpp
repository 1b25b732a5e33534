#include "native_thread/native_threads_identifier.hpp"

namespace kelvorine {

// Until the thread-start shim records threads, no thread has a known library.
NativeThreadsIdentifier NativeThreadsIdentifier::create() { return NativeThreadsIdentifier(Map{}); }

}  // namespace kelvorine
