#include "render/flame_colors.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace kelvorine {

std::string css_color(Rgb color) { return fmt::format("rgb({},{},{})", color.r, color.g, color.b); }

Rgb frame_color(std::string_view name, double share, bool diffusion) {
  // Three independent 16-bit fractions of one fixed-seed hash of the name.
  const uint64_t h = XXH3_64bits(name.data(), name.size());
  const double v1 = static_cast<double>(h & 0xffff) / 65535.0;
  const double v2 = static_cast<double>((h >> 16) & 0xffff) / 65535.0;
  const double v3 = static_cast<double>((h >> 32) & 0xffff) / 65535.0;
  auto channel = [](double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); };
  if (!diffusion) return Rgb{channel(205 + 50 * v3), channel(230 * v1), channel(55 * v2)};
  // sqrt spreads the narrow end, where most frames are, over more of the range.
  const double heat = std::sqrt(std::clamp(share, 0.0, 1.0));
  return Rgb{channel(205 + 50 * v3), channel(230 * (1 - heat) * (0.55 + 0.45 * v1)), channel(55 * (1 - heat) * v2)};
}

}  // namespace kelvorine
