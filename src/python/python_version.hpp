#pragma once

#include <string>

namespace kelvorine {

// The interpreter's full version text (Py_GetVersion), copied on first access.
const std::string& PYTHON_VERSION();

}  // namespace kelvorine
