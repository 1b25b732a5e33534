/*
 * Splits an entry path at each slash and keeps the non-empty pieces that are not ".": "/a//b/./c/"
 * gives a, b, c.
 */
#include "archive/entry_path.hpp"

#include <algorithm>

namespace kelvorine {

Result<std::vector<std::string>> entry_path_components(std::string_view path) {
  std::vector<std::string> components;
  size_t start = 0;
  // The <= lets the text after the last slash, or a path with no slash, form a component.
  while (start <= path.size()) {
    size_t end = std::min(path.find('/', start), path.size());
    std::string_view component = path.substr(start, end - start);
    start = end + 1;
    if (component.empty() || component == ".") continue;
    if (component == "..") return Error("paths in archives must not have `..`");
    components.emplace_back(component);
  }
  if (components.empty()) return Error("paths in archives must have at least one component");
  return components;
}

}  // namespace kelvorine
