/*
 * Builds the time-axis SVG as one string: a header sized by TimeAxis's width and height, then a
 * style sheet and a script that keep the label text at a fixed on-screen size, then the axis line,
 * then for each tick a vertical stroke and a label. elapsed_ms_to_string picks the label unit once
 * from the whole elapsed time, so every tick of one axis uses the same form. Any exception thrown
 * while formatting comes back as an Error instead.
 */
#include "render/time_axis.hpp"

#include <exception>
#include <limits>

#include <fmt/format.h>

namespace kelvorine {

namespace {

constexpr uint64_t MS_PER_MINUTE = 60'000;
constexpr uint64_t MS_PER_HOUR = 3'600'000;

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t product;
  // On overflow the product is capped at the largest uint64_t instead of wrapping, so a very long
  // elapsed time gives a large label rather than a small wrong one.
  if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<uint64_t>::max();
  return product;
}

constexpr const char* AXIS_HEAD =
    "<?xml version=\"1.0\" standalone=\"no\"?>\n<svg\n  id=\"svg\"\n  width=\"100%\"\n  height=\"100%\"\n"
    "  viewBox=\"0 0 {} {}\"\n  xmlns=\"http://www.w3.org/2000/svg\"\n  >\n";

constexpr const char* AXIS_STYLE_AND_SCRIPT =
    "  <style><![CDATA[\n  text {\n      font-size: 14px;\n      font-family: \"monospace\";\n"
    "      fill: #000000;\n  }\n  svg {\n      background-color: #fcfcfc;\n  }\n  ]]>\n  </style>\n"
    "  <script><![CDATA[\n  // Make sure font size doesn't change even as the SVG scales.\n"
    "  var update_font_size = function() {\n"
    "      var svg_width = document.getElementById(\"svg\").getBoundingClientRect().width;\n"
    "      document.querySelectorAll('text').forEach(element => {\n"
    "          element.style.fontSize = Math.round((1200 / svg_width) * 14) + \"px\";\n      });\n  };\n"
    "  window.addEventListener('resize', function() {\n      update_font_size();\n  });\n"
    "  window.onload = update_font_size;\n  ]]></script>\n  \n";

}  // namespace

std::string elapsed_ms_to_string(uint64_t ms, uint64_t total_ms) {
  // The unit is picked from total_ms, not from ms. Example: with a total of 45,000 and ms 12,045
  // the label is "12.045s". A total of exactly 60,000 still uses this seconds form.
  if (total_ms <= MS_PER_MINUTE) return fmt::format("{}.{:03}s", ms / 1000, ms % 1000);
  // Example: with a total of 600,000 and ms 125,000 the label is "2m 5s" (125,000 / 60,000 = 2
  // minutes, and 125 % 60 = 5 seconds).
  if (total_ms <= MS_PER_HOUR) return fmt::format("{}m {}s", ms / MS_PER_MINUTE, (ms / 1000) % 60);
  return fmt::format("{}h {}m", ms / MS_PER_HOUR, (ms / MS_PER_MINUTE) % 60);
}

Result<std::string> dump_timeline_axis(uint64_t elapsed_ms) {
  try {
    std::string out = fmt::format(AXIS_HEAD, TimeAxis::WIDTH, TimeAxis::HEIGHT);
    out += AXIS_STYLE_AND_SCRIPT;
    // The line runs from x 0 to tick_x(INTERVALS), which is 12000 / 10 - 1 = 1199, one unit inside
    // the 1200-wide picture.
    fmt::format_to(std::back_inserter(out),
                   "  <path stroke=\"#000000\" stroke-width=\"1\" fill=\"none\"  d=\"M 0 {0} L {1} {0}\" "
                   "vector-effect=\"non-scaling-stroke\" shape-rendering=\"crispEdges\" />\n  ",
                   TimeAxis::LINE_Y, TimeAxis::tick_x(TimeAxis::INTERVALS));
    // The loop bound is inclusive, so it draws INTERVALS + 1 ticks (11), one at each end of the
    // line.
    for (uint64_t i = 0; i <= TimeAxis::INTERVALS; ++i) {
      const uint64_t x = TimeAxis::tick_x(i);
      // The first label is anchored at its start and the last at its end, so that neither one
      // spills outside the picture.
      const char* anchor = i == 0 ? "start" : i == TimeAxis::INTERVALS ? "end" : "middle";
      const std::string label =
          elapsed_ms_to_string(saturating_mul(elapsed_ms, i) / TimeAxis::INTERVALS, elapsed_ms);
      fmt::format_to(std::back_inserter(out),
                     "\n  \n<path stroke=\"#000000\" stroke-width=\"1\" d=\"M {0} {1} L {0} {2}\" "
                     "vector-effect=\"non-scaling-stroke\" shape-rendering=\"crispEdges\" />\n"
                     "<text x=\"{0}\" y=\"{3}\" text-anchor=\"{4}\">\n {5}\n</text>\n",
                     x, TimeAxis::LINE_Y, TimeAxis::TICK_TOP_Y, TimeAxis::LABEL_Y, anchor, label);
    }
    out += "\n</svg>";
    return out;
  } catch (const std::exception& e) {
    // Any formatting failure, such as a malformed format string, is reported together with the
    // library's message.
    return Error(std::string("Failed to format the time axis: ") + e.what());
  }
}

}  // namespace kelvorine
