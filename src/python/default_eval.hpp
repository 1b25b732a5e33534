#pragma once

namespace kelvorine {

// Puts the interpreter's default frame evaluation back. Callable from any thread in any state:
// the work happens on a fresh thread, because callers (the fatal-error hook, the abort path) may
// run inside an intercepted allocation or on the memory state thread, where blocking on the
// interpreter lock could deadlock. The caller does not wait.
void schedule_reinstall_default_eval_function();

}  // namespace kelvorine
