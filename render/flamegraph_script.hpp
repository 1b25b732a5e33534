// The JavaScript and CSS embedded in every flamegraph SVG, so the file works on its own in a
// browser: hover details, click to zoom, reset, regular-expression search. The script and the
// fixed part of the style sheet are render/assets/flamegraph.js and flamegraph.css, built in.
#pragma once

#include <string>
#include <string_view>

namespace kelvorine {

// Expects the elements the renderer writes: #frames (a nested <svg> with data-total,
// data-char-width, data-text-pad and a pixel width) holding one <g data-s data-n data-d> per frame
// with a <title>, a <rect> and a <text>; #details, #unzoom, #search and #matched texts. Clicks call
// the global function zoom(frame), so a later script can replace it (timelines switch zoom off).
std::string flamegraph_script();

// The style sheet; `font_family` must already be free of quotes and markup characters.
std::string flamegraph_style(std::string_view font_family, unsigned font_size);

}  // namespace kelvorine
