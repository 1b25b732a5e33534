// A small line chart as SVG: x and y axes, y labels with an axis description, one polyline per
// series and a legend box. Used for the report's native-thread status charts; knows nothing of
// threads. The output depends only on the input and the options.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "render/flame_colors.hpp"

namespace kelvorine {

struct LineSeries {
  std::string label;  // shown in the legend
  Rgb color;
  std::vector<float> values;  // point i is at x = i; a non-finite value breaks the line
};

struct LineChartOptions {
  unsigned width = 1150;
  unsigned height = 288;
  unsigned margin_top = 10;
  unsigned margin_bottom = 10;
  // Width of the strip that holds the y labels and the axis description. It is drawn over the left
  // end of the plot, which spans the whole width, so the plot lines up with a picture of the same
  // width above or below it.
  unsigned y_label_area = 35;
  double x_max = 1;  // the x axis runs from 0 to x_max (0 draws every point at the left edge)
  double y_max = 1;  // the y axis runs from 0 to y_max (> 0)
  unsigned max_y_labels = 5;  // y labels at multiples of a 1-2-5 step, at most this many
  std::string y_description;  // written along the y axis
  std::string label_font_family = "monospace";
  unsigned label_font_size = 12;
  // The legend box sits in the middle of the right edge, `legend_margin` pixels from it; each entry
  // is a mark area of `legend_mark_area` pixels (a short line in the series colour) and the label.
  unsigned legend_mark_area = 30;
  unsigned legend_margin = 10;
  unsigned legend_font_size = 12;
  // Leaves the root element without a fixed width and stretches the drawing to fill whatever box it
  // is shown in (preserveAspectRatio="none"); lines keep their 1-pixel width.
  bool stretch_to_width = false;
};

// The y-axis label values for an axis from 0 to `y_max`: 0 and the following multiples of the
// smallest step of the form {1, 2, 5} × 10^k that gives at most `max_labels` values up to `y_max`.
std::vector<double> y_label_values(double y_max, unsigned max_labels);

// Renders the chart. Errors carry the failed step: "Failed to create grid" (no room inside the
// margins), "Failed to draw mesh" (an axis range that is empty or not finite).
Result<std::string> render_line_chart(const std::vector<LineSeries>& series, const LineChartOptions& options);

}  // namespace kelvorine
