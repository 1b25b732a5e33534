// The touch-ups of a per-thread timeline flame chart: status colours and the arrow shape of its
// frames in an extra style sheet, and the renderer's click-to-zoom switched off (a timeline is
// zoomed by the report page's slider instead).
#pragma once

#include <string>

namespace kelvorine {

// EXTRA_CONTENT_FOR_TIMELINE_SVG: closes the frames viewport, then adds the style sheet and the
// script that replaces zoom() by a function that does nothing, then closes the document. It stands
// in for the "</svg></svg>" that ends a compact rendering. Built once, on first use.
const std::string& timeline_svg_extra_content();

// Finishes a rendered timeline: when `svg` is well-formed UTF-8, every "</svg></svg>" becomes the
// extra content above and the quoted generic family font-family:"monospace"; becomes the generic
// family font-family:monospace;. Anything else is returned unchanged.
std::string finish_timeline_svg(std::string svg);

}  // namespace kelvorine
