/*
 * Memoizes source lines per (file name, line) pair, hashing the file name with the line number as
 * the XXH3 seed.
 */
#include "callstack/source_lines.hpp"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace kelvorine {

size_t CachingSourceLines::KeyHash::operator()(const std::pair<std::string, uint32_t>& k) const noexcept {
  return static_cast<size_t>(XXH3_64bits_withSeed(k.first.data(), k.first.size(), k.second));
}

Result<std::string> CachingSourceLines::get_source_line(const std::string& filename, uint32_t line) const {
  auto key = std::make_pair(filename, line);
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  auto text = inner_.get_source_line(filename, line);
  // Errors are stored as an empty line, so each failing line is asked for once and callers never
  // see the error.
  std::string value = text.ok() ? std::move(text).value() : std::string();
  cache_.emplace(std::move(key), value);
  return value;
}

}  // namespace kelvorine
