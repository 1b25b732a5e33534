// The content hash that names a Python function: file name, function name and first line.
#pragma once

#include <cstdint>
#include <string_view>

#include "callstack/callstack.hpp"

namespace kelvorine {

// Same inputs give the same id in every process. `filename` and `function` are UTF-8 bytes.
FunctionId compute_function_id(std::string_view filename, std::string_view function, int32_t first_line);

}  // namespace kelvorine
