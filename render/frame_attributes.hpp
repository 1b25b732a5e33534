// Extra XML attributes for the frames of given functions (for example class="waiting-frame"),
// read from a text table: one line per function, the function name, then tab-separated
// name=value pairs. Values may be written in double quotes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/error.hpp"

namespace kelvorine {

struct FrameAttribute {
  std::string name;
  std::string value;  // unescaped; escaped when written
  bool operator==(const FrameAttribute&) const = default;
};

class FrameAttributes {
 public:
  // Parses "function\tname=value\tname2=\"value 2\"" lines. Blank lines are skipped; a pair
  // without "=", an attribute name that is not an XML name, or one of the names the renderer
  // uses itself is an error naming the line.
  static Result<FrameAttributes> parse(std::string_view text);

  // Sets (or replaces) one attribute of one function; the order of first setting is kept.
  void set(std::string_view function, std::string_view name, std::string_view value);

  // The attributes of `function`, or nullptr.
  const std::vector<FrameAttribute>* find(std::string_view function) const;

  bool empty() const { return by_function_.empty(); }
  size_t size() const { return by_function_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept;
  };
  struct Eq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
  };
  boost::unordered_flat_map<std::string, std::vector<FrameAttribute>, Hash, Eq> by_function_;
};

// Attribute names the renderer writes on every frame group itself; the table may not set them.
bool is_reserved_frame_attribute(std::string_view name);

}  // namespace kelvorine
