#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvorine {

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Length of the well-formed UTF-8 sequence starting at byte `i` of `s`, or 0 when the bytes there
// do not form one (stray continuation byte, overlong form, surrogate, beyond U+10FFFF, cut short).
size_t utf8_sequence_length(std::string_view s, size_t i);

// `bytes` as UTF-8 text, with every invalid sequence (each maximal ill-formed subpart, as Python's
// "replace" error handler cuts them) replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Appends code point `c` (at most U+10FFFF, not a surrogate) encoded as UTF-8.
void append_utf8(std::string& out, char32_t c);

// The environment variable's value when it is set and valid UTF-8; otherwise nothing.
std::optional<std::string> getenv_utf8(const char* name);

}  // namespace kelvorine
