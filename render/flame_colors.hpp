// Frame colours of the flamegraph: a "hot" palette (reds through yellows) chosen by a fixed hash
// of the frame's name, so the same function gets the same colour in every graph and every run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvorine {

struct Rgb {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;
  bool operator==(const Rgb&) const = default;
};

// "rgb(r,g,b)"
std::string css_color(Rgb color);

// The colour of a frame named `name` that covers `share` (0 to 1) of the graph. With diffusion the
// share sets the intensity: the wider the frame, the redder it is; the name still varies the hue
// a little, so neighbours of equal width stay apart.
Rgb frame_color(std::string_view name, double share, bool diffusion);

}  // namespace kelvorine
