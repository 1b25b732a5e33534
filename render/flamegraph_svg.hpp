// Renders folded stacks ("outer;middle;inner 123") as an interactive SVG flamegraph: hover
// details, click to zoom, regular-expression search, all embedded, no external resources.
// The output depends only on the input and the options (no clock, no randomness).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "render/flame_colors.hpp"
#include "render/frame_attributes.hpp"

namespace kelvorine {

// A frame name may hold a short label and, after this separator (U+2063, INVISIBLE SEPARATOR), the
// longer name its tooltip shows: "pkg/mod.py:3 (f)\u2063/usr/lib/site-packages/pkg/mod.py:3 (f)". The
// frame is drawn with the label; its <title> and search use the longer name.
inline constexpr std::string_view FRAME_TOOLTIP_SEPARATOR = "\u2063";

struct FlamegraphOptions {
  std::string title = "Flame Graph";
  std::optional<std::string> subtitle;
  std::string count_name = "samples";  // unit shown after amounts: "123 samples"
  // Amounts are shown divided by this (with two decimals when it is not 1), e.g. 1048576 for
  // amounts in bytes shown as "MiB".
  uint64_t count_divisor = 1;
  std::string font_type = "Verdana";
  unsigned font_size = 12;
  unsigned frame_height = 16;  // pixels per level
  double min_width = 0.1;      // frames narrower than this many pixels are left out
  unsigned image_width = 1200;
  bool inverted = false;             // root at the top, stacks hanging down ("icicle")
  bool reverse_stack_order = false;  // callees at the root: all calls of a function merge
  bool no_sort = false;              // keep the input order; only neighbouring stacks merge
  // Flame chart: stacks laid out in input order, last line first (so a caller writing newest
  // first gets time running left to right), not sorted, merged with neighbours only.
  bool flame_chart = false;
  bool color_diffusion = false;       // colour intensity follows the frame's width
  std::optional<Rgb> background;      // flat background; the default is a light gradient
  FrameAttributes frame_attributes;   // extra attributes for the <g> of named frames
  bool pretty_xml = false;            // one element per line, indented
  // Lines carry two amounts, before and after (render/differential_stacks.hpp): widths follow
  // the after amounts, frames are coloured by the change of their self amount (red grew, blue
  // shrank, grey unchanged) and marked data-change="grew|shrank|same", and each frame's tooltip
  // shows both values and the change.
  bool differential = false;
};

// Renders the lines (see parse_folded_stacks for the format). Lines that do not parse are an
// error naming the first such line; no data (no lines, or all amounts 0) gives a valid SVG that
// says so. Invalid options (zero sizes, an image too narrow for its margins) are an error.
Result<std::string> render_flamegraph(const std::vector<std::string_view>& lines, const FlamegraphOptions& options);
Result<std::string> render_flamegraph(const std::vector<std::string>& lines, const FlamegraphOptions& options);
// The same for one text of line-feed separated lines.
Result<std::string> render_flamegraph_text(std::string_view text, const FlamegraphOptions& options);

}  // namespace kelvorine
