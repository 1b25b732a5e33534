// The two colours of thread statuses, shared by the per-thread timeline charts and the
// native-thread line charts: on a CPU, and any kind of waiting.
#pragma once

#include <string>

#include "render/flame_colors.hpp"

namespace kelvorine {

inline constexpr Rgb RUNNING_COLOR{178, 178, 255};
inline constexpr Rgb WAITING_COLOR{255, 178, 100};

// "#" and the three components in lower-case hexadecimal without leading zeros: RUNNING_COLOR
// gives "#b2b2ff". (A component below 16 gives a single digit, so this is only a colour for
// components of 16 and above, as both status colours are.)
std::string short_hex_color(Rgb color);

}  // namespace kelvorine
