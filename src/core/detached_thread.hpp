// Starts the system's own background threads: detached, and never enrolled for memory tracking
// (a thread begins Untracked, and the thread-start interposer enrols only the program's threads),
// with every signal blocked for their whole life (signals are the program's business).
#pragma once

#include <functional>

namespace kelvorine {

// Returns false when the thread could not be created. `body` must not throw; a thrown
// InternalError is caught and dropped at the thread's top.
bool start_detached_thread(std::function<void()> body);

// True on threads started by start_detached_thread (the system's own threads).
bool is_system_thread();

}  // namespace kelvorine
