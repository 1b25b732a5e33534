#pragma once

namespace kelvorine {

// Installs the frame-evaluation hook into the main interpreter and checks, on a test code object,
// that function ids can be stored in and read back from code objects. Requires the interpreter
// lock; any failure is fatal.
void install_custom_eval_function();

}  // namespace kelvorine
