// Where the text of source lines comes from when call stacks become flamegraph labels. The
// extension answers through the interpreter's linecache; memtrack itself knows no interpreter.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/error.hpp"

namespace kelvorine {

class SourceLineProvider {
 public:
  virtual ~SourceLineProvider() = default;
  // The text of line `line` (from 1) of `filename`, as the source gives it (line ending
  // included); "" when the line does not exist; an error when it cannot be read.
  virtual Result<std::string> get_source_line(const std::string& filename, uint32_t line) const = 0;
};

// No source at all: every line reads as "".
class NoSourceLines final : public SourceLineProvider {
 public:
  Result<std::string> get_source_line(const std::string&, uint32_t) const override { return std::string(); }
};

// Remembers every answer (errors as ""), so a graph asks its provider once per distinct line:
// many call stacks share call sites, and each question may cost an interpreter lock round trip.
// Not thread-safe; meant to live for one batch of lines.
class CachingSourceLines final : public SourceLineProvider {
 public:
  explicit CachingSourceLines(const SourceLineProvider& inner) : inner_(inner) {}
  Result<std::string> get_source_line(const std::string& filename, uint32_t line) const override;

 private:
  struct KeyHash {
    size_t operator()(const std::pair<std::string, uint32_t>& k) const noexcept;
  };
  const SourceLineProvider& inner_;
  mutable boost::unordered_flat_map<std::pair<std::string, uint32_t>, std::string, KeyHash> cache_;
};

}  // namespace kelvorine
