/*
 * Formats a colour as "#" plus unpadded lower-case hex components.
 */
#include "render/status_colors.hpp"

#include <fmt/format.h>

namespace kelvorine {

std::string short_hex_color(Rgb color) { return fmt::format("#{:x}{:x}{:x}", color.r, color.g, color.b); }

}  // namespace kelvorine
