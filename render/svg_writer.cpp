/*
 * Turns arbitrary bytes into well-formed XML text and builds SVG documents in one growing string.
 * append_xml_escaped copies runs of plain ASCII at once, turns the five special characters into
 * entities, and replaces invalid UTF-8 or forbidden characters with U+FFFD; every attribute and
 * text_element value passes through it. XmlWriter tracks nesting in depth_: end_open raises it,
 * close lowers it before writing the closing tag, and start_line uses it for indentation in pretty
 * mode. The number helpers share append_decimal's trimmed fixed-point text.
 */
#include "render/svg_writer.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace kelvorine {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

// Characters XML 1.0 forbids even as character references: C0 controls other than tab, line feed
// and carriage return, and U+FFFE / U+FFFF.
bool forbidden_in_xml(std::string_view s, size_t i, size_t len) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (len == 1) return b0 < 0x20 && b0 != '\t' && b0 != '\n' && b0 != '\r';
  if (len == 3 && b0 == 0xEF && static_cast<uint8_t>(s[i + 1]) == 0xBF) {
    const auto b2 = static_cast<uint8_t>(s[i + 2]);
    return b2 == 0xBE || b2 == 0xBF;
  }
  return false;
}

}  // namespace

namespace {

// Printable ASCII that needs no entity: copied in runs, the common case by far.
bool plain_ascii(char c) {
  return c >= 0x20 && c < 0x7F && c != '&' && c != '<' && c != '>' && c != '"' && c != '\'';
}

}  // namespace

void append_xml_escaped(std::string& out, std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t run = i;
    while (run < text.size() && plain_ascii(text[run])) ++run;
    if (run > i) {
      out.append(text.data() + i, run - i);
      i = run;
      // Breaking when the run reaches the end avoids reading text[i] past the last byte.
      if (i == text.size()) break;
    }
    const char c = text[i];
    switch (c) {
      case '&': out += "&amp;"; ++i; continue;
      case '<': out += "&lt;"; ++i; continue;
      case '>': out += "&gt;"; ++i; continue;
      case '"': out += "&quot;"; ++i; continue;
      case '\'': out += "&#39;"; ++i; continue;
      default: break;
    }
    // A length of 0 marks a byte that starts no well-formed sequence. One replacement character is
    // written and decoding resumes at the next byte, so one bad byte costs one U+FFFD.
    const size_t len = utf8_sequence_length(text, i);
    if (len == 0) {
      out += REPLACEMENT;
      ++i;
    } else if (forbidden_in_xml(text, i, len)) {
      out += REPLACEMENT;
      i += len;
    } else {
      out.append(text.data() + i, len);
      i += len;
    }
  }
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_xml_escaped(out, text);
  return out;
}

bool is_well_formed_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    // ASCII, the bulk of any SVG, eight bytes at a time.
    while (i + 8 <= text.size()) {
      uint64_t word;
      // memcpy reads eight bytes without any alignment requirement, and the mask is zero only when
      // all eight bytes have the high bit clear.
      std::memcpy(&word, text.data() + i, sizeof word);
      if ((word & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    if (i == text.size()) break;
    // The word loop stops at the first word holding any high bit, whose leading bytes may still be
    // ASCII, and at the last few bytes. Those bytes are stepped one at a time here.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t len = utf8_sequence_length(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

size_t count_code_points(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++n) {
    const size_t len = utf8_sequence_length(text, i);
    // An invalid byte advances by one, so the loop always terminates and counts that byte as one
    // character.
    i += len == 0 ? 1 : len;
  }
  return n;
}

std::string_view first_code_points(std::string_view text, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < text.size(); ++k) {
    const size_t len = utf8_sequence_length(text, i);
    i += len == 0 ? 1 : len;
  }
  return text.substr(0, i);
}

std::string truncate_label(std::string_view text, size_t max_chars) {
  if (count_code_points(text) <= max_chars) return std::string(text);
  if (max_chars < 3) return {};
  // Example: "abcdefgh" with max_chars 5 has 8 characters, so it becomes "abc..", exactly
  // max_chars characters long.
  std::string out(first_code_points(text, max_chars - 2));
  out += "..";
  return out;
}

void XmlWriter::start_line() {
  if (!pretty_) return;
  // Skipping the newline when one was already written keeps raw("...\n") from leaving a blank
  // line.
  if (!out_.empty() && out_.back() != '\n') out_ += '\n';
  out_.append(static_cast<size_t>(depth_) * 2, ' ');
}

void XmlWriter::begin_open(std::string_view tag) {
  start_line();
  out_ += '<';
  out_ += tag;
}

void XmlWriter::attribute(std::string_view name, std::string_view value) {
  out_ += ' ';
  out_ += name;
  out_ += "=\"";
  append_xml_escaped(out_, value);
  out_ += '"';
}

void XmlWriter::number_attribute(std::string_view name, double value, int decimals, std::string_view suffix) {
  out_ += ' ';
  out_ += name;
  out_ += "=\"";
  append_decimal(out_, value, decimals);
  out_ += suffix;
  out_ += '"';
}

void XmlWriter::unsigned_attribute(std::string_view name, uint64_t value) {
  out_ += ' ';
  out_ += name;
  out_ += "=\"";
  append_unsigned(out_, value);
  out_ += '"';
}

void XmlWriter::end_open() {
  out_ += '>';
  ++depth_;
}

// The depth does not change, since an empty element has no children.
void XmlWriter::end_empty() { out_ += "/>"; }

void XmlWriter::open(std::string_view tag, std::initializer_list<XmlAttribute> attributes) {
  begin_open(tag);
  for (const auto& a : attributes) attribute(a.name, a.value);
  end_open();
}

void XmlWriter::close(std::string_view tag) {
  // The depth drops before start_line so the closing tag is indented like its opening tag.
  --depth_;
  start_line();
  out_ += "</";
  out_ += tag;
  out_ += '>';
}

void XmlWriter::empty(std::string_view tag, std::initializer_list<XmlAttribute> attributes) {
  begin_open(tag);
  for (const auto& a : attributes) attribute(a.name, a.value);
  end_empty();
}

void XmlWriter::text_element(std::string_view tag, std::initializer_list<XmlAttribute> attributes,
                             std::string_view text) {
  begin_open(tag);
  for (const auto& a : attributes) attribute(a.name, a.value);
  // The text follows the '>' directly, with no start_line, so pretty mode never adds whitespace to
  // what the element shows.
  out_ += '>';
  append_xml_escaped(out_, text);
  out_ += "</";
  out_ += tag;
  out_ += '>';
}

void XmlWriter::cdata_element(std::string_view tag, std::initializer_list<XmlAttribute> attributes,
                              std::string_view content) {
  begin_open(tag);
  for (const auto& a : attributes) attribute(a.name, a.value);
  out_ += "><![CDATA[";
  out_ += content;
  out_ += "]]></";
  out_ += tag;
  out_ += '>';
}

void append_decimal(std::string& out, double v, int decimals) {
  char buffer[400];  // room for any finite double in fixed notation with a few decimals
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed, decimals);
  if (ec != std::errc()) {  // only for absurd precisions; the slow path says the same
    out += fmt::format("{:.{}f}", v, decimals);
    return;
  }
  std::string_view text(buffer, static_cast<size_t>(end - buffer));
  // Zeros are trimmed only after a decimal point, so 100 stays "100", while 12.50 becomes "12.5"
  // and 3.00 becomes "3".
  if (text.find('.') != std::string_view::npos) {
    while (text.back() == '0') text.remove_suffix(1);
    if (text.back() == '.') text.remove_suffix(1);
  }
  // A small negative such as -0.001 with 2 decimals prints as "-0.00", trims to "-0", and is
  // written as "0".
  if (text == "-0") text = "0";
  out += text;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // memmem rather than std::string::find, which stops at every match of the first character: in
  // an SVG of function names, an underscore or a '<' is everywhere.
  const auto find = [&](size_t from_index) -> size_t {
    if (from_index > text.size()) return std::string::npos;
    const void* at = memmem(text.data() + from_index, text.size() - from_index, from.data(), from.size());
    return at == nullptr ? std::string::npos : static_cast<size_t>(static_cast<const char*>(at) - text.data());
  };
  size_t at = find(0);
  // When there is no match the function returns before any copy, leaving text untouched.
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(text.size() + to.size());
  size_t start = 0;
  // Searching continues in the unchanged input after each match, so with from "_" and to "__",
  // "a_b" becomes "a__b" without the inserted text being rescanned.
  for (; at != std::string::npos; at = find(start)) {
    out.append(text, start, at - start);
    out += to;
    start = at + from.size();
  }
  out.append(text, start);
  text = std::move(out);
}

std::string decimal_text(double v, int decimals) {
  std::string s;
  append_decimal(s, v, decimals);
  return s;
}

void append_unsigned(std::string& out, uint64_t v) {
  // Twenty characters hold the largest uint64_t, 18446744073709551615, so to_chars cannot run out
  // of room here.
  char buffer[20];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
  out.append(buffer, end);
}

}  // namespace kelvorine
