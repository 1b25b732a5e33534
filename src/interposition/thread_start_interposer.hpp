// The interposed pthread_create: every thread the process starts after load begins in a shim that
// enrols it for memory tracking (when the state thread's sender runs) and records which library
// started it.
#pragma once

#include <pthread.h>

namespace kelvorine {

using PthreadCreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

// The next pthread_create after this library (glibc's), resolved on first use; initialisation
// forces it so that it is never resolved inside a thread creation. Throws InternalError "Failed to
// load pthread_create()" when it cannot be found.
PthreadCreateFn REAL_PTHREAD_CREATE();

}  // namespace kelvorine
