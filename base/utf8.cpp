/*
 * Validates, repairs and encodes UTF-8. is_valid_utf8 decodes each multibyte sequence and only
 * afterwards rejects overlongs, surrogates and values above U+10FFFF. well_formed_prefix instead
 * limits the second byte up front, so it can tell how many bytes an ill-formed part spans;
 * lossy_utf8 uses that length to replace each part with one U+FFFD, and utf8_sequence_length
 * reuses the same check at an offset.
 */
#include "base/utf8.hpp"

#include <cstdint>
#include <cstdlib>

namespace kelvorine {

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp;
    // The lead byte's high bits give the number of continuation bytes, and its low bits start the
    // code point.
    if ((c & 0xe0) == 0xc0) n = 1, cp = c & 0x1f;
    else if ((c & 0xf0) == 0xe0) n = 2, cp = c & 0x0f;
    else if ((c & 0xf8) == 0xf0) n = 3, cp = c & 0x07;
    else return false;
    // The lead byte plus n continuation bytes must fit: a lone "\xc3" at the end has 1 byte left
    // with n = 1 and is refused.
    if (s.size() - i <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<uint8_t>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    static constexpr uint32_t min_for_len[] = {0, 0x80, 0x800, 0x10000};
    // Overlongs decode below their length's minimum: C0 80 gives 0, under 0x80; F4 90 80 80 gives
    // 0x110000, above the limit.
    if (cp < min_for_len[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

namespace {
// Length of the well-formed sequence at the start of `s`; otherwise 0, with `ill_formed` set to the
// length of its maximal ill-formed prefix (at least 1), which becomes one U+FFFD.
size_t well_formed_prefix(std::string_view s, size_t& ill_formed) {
  // s must not be empty; lossy_utf8 calls this only while bytes remain.
  auto c = static_cast<uint8_t>(s[0]);
  if (c < 0x80) return 1;
  size_t n;
  uint8_t low = 0x80, high = 0xbf;  // allowed range of the second byte
  // C0 and C1 can only start overlongs, so like 80 to C1 and F5 to FF they fall to the ill-formed
  // branch.
  if (c >= 0xc2 && c <= 0xdf) n = 2;
  else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) low = 0xa0;  // no overlongs
    if (c == 0xed) high = 0x9f;  // no surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) low = 0x90;  // no overlongs
    if (c == 0xf4) high = 0x8f;  // nothing above U+10FFFF
  } else {
    ill_formed = 1;
    return 0;
  }
  for (size_t k = 1; k < n; ++k) {
    if (k >= s.size()) {
      ill_formed = k;
      return 0;
    }
    auto cc = static_cast<uint8_t>(s[k]);
    // Only the second byte has a narrowed range; E0 80 fails here with k = 1, so E0 alone becomes
    // one U+FFFD and 80 then gets its own.
    bool fits = k == 1 ? cc >= low && cc <= high : (cc & 0xc0) == 0x80;
    if (!fits) {
      // The k bytes before the failing one form the maximal prefix: E2 82 41 replaces E2 82 with
      // one U+FFFD and keeps the 41.
      ill_formed = k;
      return 0;
    }
  }
  return n;
}
}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  // Only a lower bound: each U+FFFD adds three bytes where one or more were dropped.
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    size_t ill_formed = 0;
    size_t n = well_formed_prefix(bytes, ill_formed);
    if (n != 0) {
      out.append(bytes.substr(0, n));
    } else {
      // U+FFFD encodes as EF BF BD through the three-byte branch of append_utf8.
      append_utf8(out, 0xfffd);
      n = ill_formed;
    }
    bytes.remove_prefix(n);
  }
  return out;
}

std::optional<std::string> getenv_utf8(const char* name) {
  const char* v = std::getenv(name);
  // The value is checked up to its terminating NUL.
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

size_t utf8_sequence_length(std::string_view s, size_t i) {
  size_t ill_formed = 0;
  // The length of an ill-formed part is dropped; callers only learn that 0 means no sequence
  // starts at i.
  return well_formed_prefix(s.substr(i), ill_formed);
}

}  // namespace kelvorine
