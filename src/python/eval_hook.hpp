#pragma once

namespace kelvorine {

// Sets up the tracking of Python call stacks: reserves the code-object extra slot for function ids
// and checks, on a test code object, that ids can be stored in and read back from code objects.
// With `chain_wanted`, and when the interpreter's frame layout is the pinned one, call stacks are
// read from the interpreter's frame chains; otherwise the frame-evaluation hook is installed into
// the main interpreter. Returns whether the frame chains are used. Requires the interpreter lock;
// any failure is fatal.
bool install_frame_tracking(bool chain_wanted);

}  // namespace kelvorine
