#pragma once
// Symbols the library exposes to the process: module entry points, the allocation replacements
// and the diagnostic C functions. Everything else is hidden.
#define KELVORINE_EXPORT __attribute__((visibility("default")))
