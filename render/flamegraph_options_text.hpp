// Renderer options written as text, one "key=value" per line (for callers outside C++, such as
// the command-line renderer):
//
//   title=...              subtitle=...           count_name=...        count_divisor=N
//   font_type=...          font_size=N            frame_height=N        min_width=X
//   image_width=N          inverted=B             reverse=B             flamechart=B
//   no_sort=B              color_diffusion=B      pretty=B              background=#rrggbb
//   frame_attribute=function<TAB>name=value[<TAB>name=value...]    (repeatable)
//
// B is one of 1, 0, true, false. Blank lines are skipped.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "render/flamegraph_svg.hpp"

namespace kelvorine {

// Starts from the renderer's defaults. An unknown key or a bad value is an error naming the line.
Result<FlamegraphOptions> parse_flamegraph_options(std::string_view text);

}  // namespace kelvorine
