/*
 * Reads flamegraph options from key=value lines into a FlamegraphOptions, stopping at the first
 * bad line with an error that names its number and text. The helper for each type parses strictly
 * and requires the whole value to be consumed. frame_attribute lines are gathered and parsed as
 * one table after all lines are read.
 */
#include "render/flamegraph_options_text.hpp"

#include <charconv>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "render/folded_stacks.hpp"

namespace kelvorine {

namespace {

template <typename T>
bool parse_unsigned(std::string_view s, T& out) {
  // from_chars rejects signs and leading spaces, and fails on a value too large for T. "12x" fails
  // because the end stops before the x.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

bool parse_bool(std::string_view s, bool& out) {
  // Only these four spellings are accepted, so "True" or "yes" is an invalid value.
  if (s == "1" || s == "true") {
    out = true;
  } else if (s == "0" || s == "false") {
    out = false;
  } else {
    return false;
  }
  return true;
}

bool parse_double(std::string_view s, double& out) {
  // strtod needs a terminated string; the C locale is what Python leaves LC_NUMERIC at.
  const std::string copy(s);
  char* end = nullptr;
  out = std::strtod(copy.c_str(), &end);
  // An empty value fails, and trailing text such as "1.5px" leaves the end short of the string, so
  // it fails too.
  return !copy.empty() && end == copy.c_str() + copy.size();
}

bool parse_color(std::string_view s, Rgb& out) {
  // Only the #rrggbb form is accepted: "#ff8000" gives 0xff8000, and the shifts truncated to eight
  // bits give r 255, g 128, b 0.
  if (s.size() != 7 || s[0] != '#') return false;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(s.data() + 1, s.data() + 7, value, 16);
  if (ec != std::errc() || end != s.data() + 7) return false;
  out = Rgb{static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  return true;
}

}  // namespace

Result<FlamegraphOptions> parse_flamegraph_options(std::string_view text) {
  FlamegraphOptions o;
  std::string attributes;
  const auto lines = split_lines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Blank lines are skipped, including ones that held only a carriage return.
    if (line.empty()) continue;
    const size_t eq = line.find('=');
    // With no '=' the key is the whole line, and that case is rejected just below.
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : line.substr(eq + 1);
    auto bad = [&](std::string_view problem) {
      return Error(fmt::format("Invalid flamegraph option on line {}: \"{}\": {}", i + 1, line, problem));
    };
    if (eq == std::string_view::npos) return bad("expected key=value");

    bool ok = true;
    if (key == "title") {
      o.title = value;
    } else if (key == "subtitle") {
      o.subtitle = std::string(value);
    } else if (key == "count_name") {
      o.count_name = value;
    } else if (key == "count_divisor") {
      ok = parse_unsigned(value, o.count_divisor);
    } else if (key == "font_type") {
      o.font_type = value;
    } else if (key == "font_size") {
      ok = parse_unsigned(value, o.font_size);
    } else if (key == "frame_height") {
      ok = parse_unsigned(value, o.frame_height);
    } else if (key == "min_width") {
      ok = parse_double(value, o.min_width);
    } else if (key == "image_width") {
      ok = parse_unsigned(value, o.image_width);
    } else if (key == "inverted") {
      ok = parse_bool(value, o.inverted);
    } else if (key == "reverse") {
      ok = parse_bool(value, o.reverse_stack_order);
    } else if (key == "flamechart") {
      ok = parse_bool(value, o.flame_chart);
    } else if (key == "no_sort") {
      ok = parse_bool(value, o.no_sort);
    } else if (key == "color_diffusion") {
      ok = parse_bool(value, o.color_diffusion);
    } else if (key == "differential") {
      ok = parse_bool(value, o.differential);
    } else if (key == "pretty") {
      ok = parse_bool(value, o.pretty_xml);
    } else if (key == "background") {
      Rgb color;
      ok = parse_color(value, color);
      if (ok) o.background = color;
    } else if (key == "frame_attribute") {
      // Repeated frame_attribute lines accumulate one per row, so the table parser sees them all
      // together.
      attributes += value;
      attributes += '\n';
    } else {
      return bad("unknown option");
    }
    if (!ok) return bad("invalid value");
  }
  // The table is parsed only when at least one frame_attribute line appeared, and its error is
  // returned as it is.
  if (!attributes.empty()) {
    auto table = FrameAttributes::parse(attributes);
    if (!table) return table.error();
    o.frame_attributes = std::move(table).value();
  }
  return o;
}

}  // namespace kelvorine
