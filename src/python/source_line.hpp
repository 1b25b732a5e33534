// Source text of one line, through the interpreter's linecache (which also knows the sources of
// notebook cells and of zip-imported modules).
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "callstack/source_lines.hpp"

namespace kelvorine {

// linecache.getline(filename, line) as text, line ending included, "" when there is no such
// line; a Python exception becomes the error. Takes the interpreter lock for the call (and only
// for it); fails without touching the interpreter when it is not running.
Result<std::string> get_source_line(const std::string& filename, uint32_t line);

// get_source_line behind the provider interface the flamegraph lines use.
class PythonSourceLines final : public SourceLineProvider {
 public:
  Result<std::string> get_source_line(const std::string& filename, uint32_t line) const override {
    return kelvorine::get_source_line(filename, line);
  }
};

}  // namespace kelvorine
