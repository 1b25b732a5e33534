// The calling thread's names, recorded on its ThreadStack when it enters hooked Python code as a
// whole (never on the per-call path): the kernel's name of the thread, and the name of its
// threading.Thread.
#pragma once

#include <Python.h>

#include <string>

#include "core/thread_stack.hpp"
#include "timeline/thread_labels.hpp"

namespace kelvorine {

// With the interpreter lock held. `frame` is the frame being entered. Runs no Python code and
// leaves the error indicator as it was: the Thread object is found either as the `self` of
// Thread._bootstrap (the first frame of every thread that threading starts, entered before the
// thread is listed in threading._active) or in threading._active under the thread's ident, and
// its name is read from the instance's own attribute `_name` (what Thread.name returns) only when
// a plain lookup can find it (no __getattr__, __getattribute__ or class attribute of that name).
void record_current_thread_names(ThreadStack& stack, _PyInterpreterFrame* frame);

// The kernel's name of the calling thread (empty when it cannot be read).
std::string native_thread_name();

// In the thread that starts another through threading.Thread.start (its interpreter lock held, the
// innermost frame Thread.start): the name of the Thread being started; empty otherwise. Plain
// attribute reads only, as above.
std::string name_of_thread_being_started();

// At report time, from any thread (the interpreter lock is taken when the interpreter runs): the
// current names of this process's threads that threading still lists replace those in `labels`
// (a thread renamed after it entered Python code, or the main thread, which entered it before
// threading was imported). A listed Thread meets its timeline by its ident and native_id, which
// are the thread's pthread id and kernel tid; plain attribute reads only, as above.
void refresh_thread_labels(ThreadLabels& labels, uint64_t process_uid);

}  // namespace kelvorine
