#include "flamegraph/flamegraph.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "render/svg_writer.hpp"

namespace kelvorine {

namespace {

// Decodes the code point ending at `end` (exclusive) when it is white space in Unicode's sense;
// returns its length in bytes, 0 otherwise.
size_t trailing_whitespace_length(std::string_view s) {
  if (s.empty()) return 0;
  const auto last = static_cast<unsigned char>(s.back());
  if (last == ' ' || (last >= '\t' && last <= '\r')) return 1;
  static constexpr std::string_view MULTI_BYTE[] = {
      "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
      "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  for (std::string_view ws : MULTI_BYTE) {
    if (s.ends_with(ws)) return ws.size();
  }
  return 0;
}

std::string_view trim_end(std::string_view s) {
  while (size_t n = trailing_whitespace_length(s)) s.remove_suffix(n);
  return s;
}

std::string disguise_source(std::string_view source) {
  std::string out;
  out.reserve(source.size() + 16);
  for (char c : trim_end(source)) {
    if (c == ' ') {
      out += SOURCE_SPACE;
    } else if (c == '\t') {
      for (int i = 0; i < 8; ++i) out += SOURCE_SPACE;
    } else if (c == ';') {
      out += SOURCE_SEMICOLON;
    } else {
      out += c;
    }
  }
  out.resize(trim_end(out).size());
  return out;
}

// U+FF1B -> ";", U+12E4 -> U+00A0, U+2800 -> nothing, in one pass over the (large) SVG. The
// text is well-formed UTF-8, so no replacement can make a new match and one pass does what the
// three replacements in turn would.
void undisguise_source(std::string& s) {
  static_assert(SOURCE_SEMICOLON.size() == 3 && SOURCE_SPACE.size() == 3 && SOURCE_FRAME_PREFIX.size() == 3);
  char* const data = s.data();
  const size_t size = s.size();
  size_t out = 0;
  for (size_t i = 0; i < size;) {
    // Move the run up to the next byte that can start one of the three characters (all of them
    // start with a byte of at least 0xE1), skipping ASCII eight bytes at a time.
    size_t end = i;
    while (end < size) {
      uint64_t word;
      if (end + 8 <= size && (std::memcpy(&word, data + end, 8), (word & 0x8080808080808080ull) == 0)) {
        end += 8;
      } else if (static_cast<unsigned char>(data[end]) < 0xE1) {
        ++end;
      } else {
        break;
      }
    }
    if (out != i) std::memmove(data + out, data + i, end - i);
    out += end - i;
    i = end;
    if (i == size) break;
    const std::string_view here(data + i, std::min<size_t>(3, size - i));
    if (here == SOURCE_SEMICOLON) {
      data[out++] = ';';
      i += 3;
    } else if (here == SOURCE_SPACE) {
      data[out++] = '\xC2';
      data[out++] = '\xA0';
      i += 3;
    } else if (here == SOURCE_FRAME_PREFIX) {
      i += 3;
    } else {
      data[out++] = data[i++];
    }
  }
  s.resize(out);
}

Result<std::string> post_process(std::string svg, std::optional<std::string_view> subtitle) {
  if (!is_well_formed_utf8(svg)) return Error("The rendered flamegraph is not valid UTF-8");
  // The subtitle goes into XML text after rendering, so it needs the escaping the renderer would
  // have given it.
  if (subtitle) replace_all(svg, SUBTITLE_PLACEHOLDER, xml_escape(*subtitle));
  undisguise_source(svg);
  return svg;
}

}  // namespace

void append_escaped_name(std::string& out, std::string_view name) {
  static constexpr char HEX[] = "0123456789abcdef";
  const auto hex_escape = [&](unsigned char c) {
    out += "\\x";
    out += HEX[c >> 4];
    out += HEX[c & 0xF];
  };
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F || c == ';') {
      hex_escape(c);
    } else if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
      hex_escape(static_cast<unsigned char>(name[++i]));  // U+0080..U+009F: C1 controls, NEL among them
    } else if (c == 0xE2 && name.substr(i, 3) == "\u2028") {
      out += "\\u2028";
      i += 2;
    } else if (c == 0xE2 && name.substr(i, 3) == "\u2029") {
      out += "\\u2029";
      i += 2;
    } else if (c == 0xE2 && name.substr(i, 3) == FRAME_TOOLTIP_SEPARATOR) {
      out += "\\u2063";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
}

std::string as_string(const Callstack& callstack, bool to_be_post_processed, const FunctionLocationsReader& reader,
                      const SourceLineProvider& source_lines, std::string_view separator) {
  if (callstack.calls.empty()) return std::string(NO_PYTHON_STACK);
  std::string out;
  bool first = true;
  for (const CallSiteId& call : callstack.calls) {
    const FunctionDescription fn = reader.get_function_and_filename_and_display_filename(call.function);
    const uint32_t line = call.line_number.is_line_number() ? call.line_number.payload : 0;
    if (!first) out += separator;
    first = false;
    const auto append_label = [&](std::string_view filename) {
      append_escaped_name(out, filename);
      out += ':';
      append_unsigned(out, line);
      out += " (";
      append_escaped_name(out, fn.function);
      out += ')';
    };
    // A graph labels the frame with the file's shorter name and keeps the full one for its tooltip.
    if (to_be_post_processed && fn.short_filename != fn.display_filename) {
      append_label(fn.short_filename);
      out += FRAME_TOOLTIP_SEPARATOR;
    }
    append_label(fn.display_filename);
    if (to_be_post_processed) {
      std::string source;
      if (line != 0) {
        auto text = source_lines.get_source_line(std::string(fn.filename), line);
        if (text.ok()) source = std::move(text).value();
      }
      out += ';';
      out += SOURCE_FRAME_PREFIX;
      out += disguise_source(source);
    }
  }
  return out;
}

Result<std::string> get_flamegraph(const std::vector<std::string>& lines, bool reversed, std::string_view title,
                                   std::string_view subtitle, std::string_view count_name,
                                   bool to_be_post_processed) {
  FlamegraphOptions options;
  options.title = std::string(title);
  if (reversed) options.title += ", Reversed";
  options.count_name = std::string(count_name);
  // Memory graphs count bytes but speak of MiB: show the amounts in that unit.
  if (count_name == "MiB") options.count_divisor = 1024 * 1024;
  options.font_type = "monospace";
  options.font_size = 16;
  options.frame_height = 22;
  options.min_width = 0.2;
  options.inverted = true;
  options.reverse_stack_order = reversed;
  options.pretty_xml = true;
  options.color_diffusion = true;
  if (to_be_post_processed) options.subtitle = std::string(SUBTITLE_PLACEHOLDER);

  auto svg = render_flamegraph(lines, options);
  if (!svg) return svg.error();
  if (!to_be_post_processed) return svg;
  return post_process(std::move(svg).value(), subtitle);
}

Result<std::string> get_flamegraph_with_options(const std::vector<std::string>& lines, bool to_be_post_processed,
                                                const FlamegraphOptions& options,
                                                std::optional<std::string_view> subtitle) {
  auto svg = render_flamegraph(lines, options);
  if (!svg) return svg.error();
  if (!to_be_post_processed) return svg;
  return post_process(std::move(svg).value(), subtitle);
}

}  // namespace kelvorine
