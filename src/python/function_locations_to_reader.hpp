// Makes the read side of the registered functions, with the file names a notebook shows for its
// cells. Needs the interpreter (it takes the interpreter lock).
#pragma once

#include "callstack/function_locations.hpp"
#include "callstack/function_locations_reader.hpp"

namespace kelvorine {

// A reader over a shared snapshot of `functions`. Inside IPython or Jupyter, cell file names map
// to the labels the notebook shows; elsewhere, and when asking fails (one error log line), file
// names are shown as they are.
FunctionLocationsReader to_reader(const HashingFunctionLocations& functions);

}  // namespace kelvorine
