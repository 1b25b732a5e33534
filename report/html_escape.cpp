/*
 * Escapes text for the report page one byte at a time. The five HTML-significant characters and
 * NUL get fixed replacements. Everything else is copied one UTF-8 sequence at a time, and each
 * byte that does not start a well-formed sequence becomes U+FFFD.
 */
#include "report/html_escape.hpp"

#include "base/utf8.hpp"

namespace kelvorine {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

void append_html_escaped(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    switch (text[i]) {
      case '<': out += "&lt;"; ++i; continue;
      case '>': out += "&gt;"; ++i; continue;
      case '&': out += "&amp;"; ++i; continue;
      case '"': out += "&quot;"; ++i; continue;
      case '\'': out += "&#x27;"; ++i; continue;
      case '\0': out += REPLACEMENT; ++i; continue;
      default: break;
    }
    const size_t len = utf8_sequence_length(text, i);
    // A length of 0 means the byte does not start a valid sequence. Replacing just that byte and
    // moving on by one lets the next valid sequence be found.
    if (len == 0) {
      out += REPLACEMENT;
      ++i;
    } else {
      out.append(text.data() + i, len);
      i += len;
    }
  }
}

std::string html_escape(std::string_view text) {
  std::string out;
  // The extra 16 bytes leave room for a few escapes. The string can still grow past that.
  out.reserve(text.size() + 16);
  append_html_escaped(out, text);
  return out;
}

}  // namespace kelvorine
