// The touch-ups of a per-thread timeline flame chart: status colours and the arrow shape of its
// frames in an extra style sheet, and the renderer's click-to-zoom switched off (a timeline is
// zoomed by the report page's slider instead).
#pragma once

#include <string>

#include "render/flamegraph_svg.hpp"

namespace kelvorine {

// The renderer settings of a per-thread timeline: no title, amounts in "ms", monospace 16 px,
// 22 px frames on a flat RGB(252, 252, 252) background, frames hanging from the top in the input's
// order as a flame chart, colour diffusion, and each status label's frames carrying the class
// that colours them (see the extra content below).
FlamegraphOptions timeline_options();

// EXTRA_CONTENT_FOR_TIMELINE_SVG: closes the frames viewport, then adds the style sheet and the
// script that replaces zoom() by a function that does nothing, then closes the document. It stands
// in for the "</svg></svg>" that ends a compact rendering. Built once, on first use.
const std::string& timeline_svg_extra_content();

// Finishes a rendered timeline: when `svg` is well-formed UTF-8, every "</svg></svg>" becomes the
// extra content above and the quoted generic family font-family:"monospace"; becomes the generic
// family font-family:monospace;. Anything else is returned unchanged.
std::string finish_timeline_svg(std::string svg);

}  // namespace kelvorine
