#pragma once
// Symbols the library exposes to the process: module entry points, the allocation replacements
// and the diagnostic C functions. Everything else is hidden.
#define KELVORINE_EXPORT __attribute__((visibility("default")))
// For process-wide variables read on hot paths: declarations in headers default to the GOT even
// when the definition is hidden; marking them hidden lets the compiler address them directly.
#define KELVORINE_HIDDEN __attribute__((visibility("hidden")))
