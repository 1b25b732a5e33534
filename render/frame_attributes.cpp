/*
 * Parses a tab-separated text table into a map from function name to an ordered list of name/value
 * attributes, and looks those lists up by function. parse splits the text into lines, checks each
 * name=value pair and stores it through set. When a name repeats for one function, it keeps its
 * first position but takes the last value. The map's transparent Hash and Eq let find and set look
 * up by string_view without building a std::string.
 */
#include "render/frame_attributes.hpp"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <fmt/format.h>

namespace kelvorine {

namespace {

// ASCII subset of the XML Name production (enough for class, style, id, data-*, xlink:href...).
bool is_xml_name(std::string_view s) {
  if (s.empty()) return false;
  auto start_char = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':';
  };
  if (!start_char(s[0])) return false;
  // Characters after the first may also be digits, '-' or '.', so "data-x.1" passes, while "1x"
  // has already failed on its first character.
  for (char c : s.substr(1)) {
    if (!start_char(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

size_t FrameAttributes::Hash::operator()(std::string_view s) const noexcept {
  return static_cast<size_t>(XXH3_64bits(s.data(), s.size()));
}

bool is_reserved_frame_attribute(std::string_view name) {
  return name == "data-s" || name == "data-n" || name == "data-d" || name == "data-change" ||
         name == "data-label";
}

void FrameAttributes::set(std::string_view function, std::string_view name, std::string_view value) {
  auto it = by_function_.find(function);
  if (it == by_function_.end()) it = by_function_.emplace(std::string(function), std::vector<FrameAttribute>{}).first;
  // Each function's list is scanned linearly. A repeated name is overwritten in place, so it keeps
  // its original position in the vector.
  for (auto& a : it->second) {
    if (a.name == name) {
      a.value = std::string(value);
      return;
    }
  }
  it->second.push_back(FrameAttribute{std::string(name), std::string(value)});
}

const std::vector<FrameAttribute>* FrameAttributes::find(std::string_view function) const {
  auto it = by_function_.find(function);
  return it == by_function_.end() ? nullptr : &it->second;
}

Result<FrameAttributes> FrameAttributes::parse(std::string_view text) {
  FrameAttributes table;
  size_t line_number = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // On the last line this may move past text.size(), which simply ends the loop.
    start = end + 1;
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;

    auto fail = [&](std::string_view problem) {
      return Error(fmt::format("Invalid frame attribute line {}: \"{}\": {}", line_number, line, problem));
    };
    size_t tab = line.find('\t');
    const std::string_view function = line.substr(0, tab);
    if (function.empty()) return fail("no function name");
    // A line holding only a function name registers that function with an empty list; try_emplace
    // leaves an existing entry untouched.
    if (tab == std::string_view::npos) {
      table.by_function_.try_emplace(std::string(function));
      continue;
    }
    std::string_view rest = line.substr(tab + 1);
    while (true) {
      tab = rest.find('\t');
      const std::string_view pair = rest.substr(0, tab);
      const size_t eq = pair.find('=');
      if (eq == std::string_view::npos) return fail(fmt::format("\"{}\" is not name=value", pair));
      const std::string_view name = pair.substr(0, eq);
      std::string_view value = pair.substr(eq + 1);
      if (!is_xml_name(name)) return fail(fmt::format("\"{}\" is not an attribute name", name));
      if (is_reserved_frame_attribute(name)) return fail(fmt::format("\"{}\" is set by the renderer", name));
      // Strips one pair of surrounding quotes: "\"a b\"" becomes "a b", while a lone "\"" stays as
      // it is.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      table.set(function, name, value);
      if (tab == std::string_view::npos) break;
      rest = rest.substr(tab + 1);
    }
  }
  return table;
}

}  // namespace kelvorine
