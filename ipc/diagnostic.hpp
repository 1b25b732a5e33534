#pragma once

#include <string_view>

namespace kelvorine::ipc {

// Writes one user-visible line (the text, then a line break) straight to standard error.
void write_diagnostic_line(std::string_view text);

}  // namespace kelvorine::ipc
