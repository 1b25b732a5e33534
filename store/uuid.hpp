// UUIDs as the report service exchanges them: read in any of the usual text forms, written as
// lower-case hyphenated text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvorine {

struct Uuid {
  std::array<uint8_t, 16> bytes{};

  // Accepts 32 hex digits, either bare ("67e5504410b1426f9247bb680e5fe0c8") or hyphenated
  // 8-4-4-4-12, the hyphenated form also in braces or after "urn:uuid:"; hex digits in either case.
  static std::optional<Uuid> parse(std::string_view text);

  // "67e55044-10b1-426f-9247-bb680e5fe0c8": 36 characters, lower case.
  std::string hyphenated() const;

  bool operator==(const Uuid&) const = default;
};

}  // namespace kelvorine
