// The calling thread's Python call stack read from the interpreter's frame chain (no frame hook),
// and the start-up check that the pinned layouts match the running interpreter.
#pragma once

#include <optional>

#include "callstack/callstack.hpp"

namespace kelvorine {

// The calling thread's call stack, as the hook's shadow stack would give it: nothing when the
// thread runs no Python code of the main interpreter (or has no thread state, or profiling broke).
// Plain reads only; allocation-free beyond the call stack's own array once the functions on the
// stack are known. A function met for the first time is announced, and its id is cached in its
// code object later, at a point where the interpreter runs pending calls.
std::optional<Callstack> own_chain_callstack();

// The number of complete frames on the calling thread's chain.
size_t own_chain_depth();

// Whether every pinned offset that the chain readers use agrees with the running interpreter,
// checked on the calling thread's own frames, thread state and a few objects. Needs the
// interpreter lock and a running Python frame.
bool frame_chain_layout_matches();

// Fills CHAIN_INTERPRETER from the running interpreter (interpreter lock held).
void describe_chain_interpreter();

}  // namespace kelvorine
