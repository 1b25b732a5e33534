// The calling thread's names, recorded on its ThreadStack when it enters hooked Python code as a
// whole (never on the per-call path): the kernel's name of the thread, and the name of its
// threading.Thread.
#pragma once

#include <Python.h>

#include <string>

#include "core/thread_stack.hpp"

namespace kelvorine {

// With the interpreter lock held. `frame` is the frame being entered. Runs no Python code and
// leaves the error indicator as it was: the Thread object is found either as the `self` of
// Thread._bootstrap (the first frame of every thread that threading starts, entered before the
// thread is listed in threading._active) or in threading._active under the thread's ident, and
// its name is read from the instance's own attribute `_name` (what Thread.name returns) only when
// a plain lookup can find it (no __getattr__, __getattribute__ or class attribute of that name).
void record_current_thread_names(ThreadStack& stack, _PyInterpreterFrame* frame);

}  // namespace kelvorine
