// Small helpers for writing SVG/XML text: escaping, code-point aware truncation, and an element
// writer that lays the document out either compactly or one element per line with indentation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace kelvorine {

// Appends `text` to `out` escaped for XML content and attribute values: & < > " ' become entities.
// Bytes that are not well-formed UTF-8, and characters XML 1.0 does not allow at all (most C0
// controls), become U+FFFD, so the document stays well-formed whatever the input holds.
void append_xml_escaped(std::string& out, std::string_view text);
std::string xml_escape(std::string_view text);

// True when every byte of `text` belongs to a well-formed UTF-8 sequence.
bool is_well_formed_utf8(std::string_view text);

// Number of characters (code points) in `text`; a byte that does not start a well-formed UTF-8
// sequence counts as one character.
size_t count_code_points(std::string_view text);

// The first `n` characters of `text` (never splits a multi-byte sequence).
std::string_view first_code_points(std::string_view text, size_t n);

// `text` if it has at most `max_chars` characters; otherwise its first max_chars - 2 characters
// followed by "..", or "" when fewer than 3 characters fit.
std::string truncate_label(std::string_view text, size_t max_chars);

// Decimal text with at most `decimals` digits after the point and no trailing zeros ("12.5", "3",
// never "-0"), so that the same number always reads the same and the file stays small.
std::string decimal_text(double v, int decimals = 4);
// The same text appended to `out`.
void append_decimal(std::string& out, double v, int decimals = 4);
// `v` in decimal appended to `out`.
void append_unsigned(std::string& out, uint64_t v);

// Replaces every occurrence of `from` (not empty) in `text` by `to`, left to right, without
// rescanning replaced text.
void replace_all(std::string& text, std::string_view from, std::string_view to);

struct XmlAttribute {
  std::string_view name;
  std::string_view value;  // escaped when written
};

// Writes elements into one string. In pretty mode every element starts on its own line, indented
// by two spaces per open element; text content is never touched, so what a <text> shows does not
// depend on the mode. In compact mode nothing is added between elements.
class XmlWriter {
 public:
  explicit XmlWriter(bool pretty) : pretty_(pretty) {}

  void open(std::string_view tag, std::initializer_list<XmlAttribute> attributes = {});
  void close(std::string_view tag);
  // <tag attributes/>
  void empty(std::string_view tag, std::initializer_list<XmlAttribute> attributes = {});
  // <tag attributes>escaped text</tag>
  void text_element(std::string_view tag, std::initializer_list<XmlAttribute> attributes, std::string_view text);
  // <tag attributes><![CDATA[content]]></tag>; `content` must not contain "]]>".
  void cdata_element(std::string_view tag, std::initializer_list<XmlAttribute> attributes, std::string_view content);
  // Unescaped text at the current position (declarations, prebuilt fragments).
  void raw(std::string_view text) { out_ += text; }

  // Split form of `open`, for elements whose attribute list is built at run time:
  // begin_open(tag); attribute(name, value)...; end_open() or end_empty().
  void begin_open(std::string_view tag);
  void attribute(std::string_view name, std::string_view value);
  // Numeric attributes, written without a temporary text: decimal_text(value, decimals) followed
  // by `suffix` (plain text such as "%"), and a whole number.
  void number_attribute(std::string_view name, double value, int decimals, std::string_view suffix = {});
  void unsigned_attribute(std::string_view name, uint64_t value);
  // Escaped text content at the current position, for elements written piece by piece.
  void text(std::string_view content) { append_xml_escaped(out_, content); }
  void end_open();
  void end_empty();

  std::string& out() { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void start_line();

  bool pretty_;
  int depth_ = 0;
  std::string out_;
};

}  // namespace kelvorine
