// Where frame tracking hands what it meets for the first time in this process: a function (its
// id, names and line table) and a call stack (its fingerprint and frames); and the end of a
// function's code objects. The state thread's
// sender implements it; frame tracking knows only this interface, so it does not depend on how
// (or whether) the announcements travel on.
#pragma once

#include <string>
#include <string_view>

#include "callstack/callstack.hpp"
#include "callstack/fingerprint.hpp"
#include "callstack/linetable.hpp"

namespace kelvorine {

class RegistrationSink {
 public:
  virtual void register_function(FunctionId id, std::string filename, std::string function,
                                 Linetable linetable) = 0;
  virtual void register_callstack(const CallstackFingerprint& fingerprint, Callstack callstack) = 0;
  // The last code object that this process registered under `id` was deallocated: the function's
  // name and line table may be dropped once nothing recorded refers to them.
  virtual void release_function(FunctionId id) = 0;

 protected:
  ~RegistrationSink() = default;
};

// Installed once by initialisation, before the frame hook; until then announcements are dropped.
// The sink must live for the rest of the process (it is kept across fork).
void set_registration_sink(RegistrationSink* sink);
RegistrationSink* registration_sink();

// The id of (file, function, first line), after announcing the function to the sink (when one is
// installed). Needs no interpreter: used for code objects and for the pseudo-functions that stand
// for native libraries.
FunctionId calculate_and_register_function_id(std::string_view filename, std::string_view function,
                                              int32_t first_line, Linetable linetable);

}  // namespace kelvorine
