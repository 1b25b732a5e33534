/*
 * Draws a line chart as an indented SVG string. render_line_chart first checks the options and
 * turns them into a Plot, which maps data values to pixel coordinates. It then writes a clip path,
 * one path per series built by series_path, the axes with ticks and y labels, and finally the
 * legend, in that order so that later groups paint over earlier ones. Tick marks and y labels both
 * come from y_label_values, so each label sits at a tick.
 */
#include "render/line_chart.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "render/svg_writer.hpp"

namespace kelvorine {

namespace {

constexpr double GLYPH_WIDTH = 0.6;  // average advance of a glyph as a share of the font size
constexpr double LEGEND_PADDING = 5;
constexpr double TICK_LENGTH = 4;

// Maps data values to pixels. With left 0, right 1150 and x_span 10, x(5) is 575; with top 10,
// bottom 278 and y_max 1, y(0.5) is 144, since y grows downwards.
struct Plot {
  double left, right, top, bottom;
  double x_span, y_max;
  double x(double value) const { return left + value / x_span * (right - left); }
  double y(double value) const { return bottom - value / y_max * (bottom - top); }
};

std::string px(double v) { return decimal_text(v, 2); }

Result<Plot> plot_area(const LineChartOptions& o) {
  // Checking the height against the margins first keeps the unsigned subtraction below from
  // wrapping.
  if (o.width == 0 || o.height <= o.margin_top + o.margin_bottom) {
    return Error("Failed to create grid",
                 Error(fmt::format("a {}x{} chart has no room inside its margins ({} top, {} bottom)", o.width,
                                   o.height, o.margin_top, o.margin_bottom)));
  }
  if (!std::isfinite(o.x_max) || o.x_max < 0 || !std::isfinite(o.y_max) || o.y_max <= 0) {
    return Error("Failed to draw mesh", Error(fmt::format("bad axis ranges: x 0 to {}, y 0 to {}", o.x_max, o.y_max)));
  }
  // An x_max of 0 becomes a span of 1, so x() never divides by zero.
  return Plot{0, double(o.width), double(o.margin_top), double(o.height - o.margin_bottom),
              o.x_max > 0 ? o.x_max : 1, o.y_max};
}

// "M x y L x y ..." through the finite points; a non-finite value ends one run of the line and the
// next finite value starts another. A run of a single point becomes a level line across the plot,
// since a line through one point would not show.
std::string series_path(const Plot& plot, const std::vector<float>& values) {
  std::string d;
  d.reserve(values.size() * 16);
  size_t finite = 0;
  // Counting finite values first lets a lone finite value take the level-line path, however many
  // non-finite values surround it.
  for (float v : values) finite += std::isfinite(v) ? 1 : 0;
  if (finite == 1) {
    for (float v : values) {
      if (!std::isfinite(v)) continue;
      const std::string y = px(plot.y(v));
      return fmt::format("M {} {} L {} {}", px(plot.left), y, px(plot.right), y);
    }
  }
  bool in_run = false;
  for (size_t i = 0; i < values.size(); ++i) {
    if (!std::isfinite(values[i])) {
      in_run = false;
      continue;
    }
    // Example: values {1, NaN, 2, 3} give an M for index 0, a new M for index 2 and an L for index
    // 3, which makes two separate runs.
    if (!d.empty()) d += ' ';
    d += in_run ? "L " : "M ";
    d += px(plot.x(static_cast<double>(i)));
    d += ' ';
    d += px(plot.y(values[i]));
    in_run = true;
  }
  return d;
}

void write_axes_and_labels(XmlWriter& w, const Plot& plot, const LineChartOptions& o) {
  // Half-pixel offsets put the 1-pixel lines on whole pixels.
  w.open("g", {{"id", "axes"}, {"stroke", "rgb(0,0,0)"}, {"stroke-width", "1"}, {"fill", "none"}});
  const std::string axis_x = px(plot.left + 0.5), axis_y = px(plot.bottom - 0.5);
  w.empty("path", {{"d", fmt::format("M {} {} L {} {}", axis_x, px(plot.top), axis_x, axis_y)},
                   {"vector-effect", "non-scaling-stroke"}});
  w.empty("path", {{"d", fmt::format("M {} {} L {} {}", px(plot.left), axis_y, px(plot.right), axis_y)},
                   {"vector-effect", "non-scaling-stroke"}});
  for (double value : y_label_values(o.y_max, o.max_y_labels)) {
    const std::string y = px(plot.y(value));
    w.empty("path", {{"d", fmt::format("M {} {} L {} {}", px(plot.left), y, px(plot.left + TICK_LENGTH), y)},
                     {"vector-effect", "non-scaling-stroke"}});
  }
  w.close("g");

  const std::string font_size = std::to_string(o.label_font_size);
  w.open("g", {{"id", "y-labels"},
               {"font-family", o.label_font_family},
               {"font-size", font_size},
               {"fill", "rgb(0,0,0)"}});
  for (double value : y_label_values(o.y_max, o.max_y_labels)) {
    // Labels at the very top and bottom are kept inside the picture.
    const double half = o.label_font_size / 2.0;
    // With font size 12, half is 6, so the label for 0, which maps to y 278, is drawn at 272 and
    // stays whole.
    const double y = std::clamp(plot.y(value), plot.top + half, plot.bottom - half);
    w.text_element("text",
                   {{"x", px(plot.left + TICK_LENGTH + 2)}, {"y", px(y)}, {"dominant-baseline", "central"}},
                   decimal_text(value, 3));
  }
  // With the defaults, 0 + 4 + 2 + 12 = 18 is less than 35 - 4 = 31, so the description sits at x
  // 31.
  if (!o.y_description.empty()) {
    // Rotated to read upwards, at the right end of the label strip.
    const double x = std::max(plot.left + TICK_LENGTH + 2 + o.label_font_size, double(o.y_label_area) - 4);
    const double y = (plot.top + plot.bottom) / 2;
    // Rotating about its own anchor point keeps the text centred on (x, y) instead of swinging it
    // around the origin.
    w.text_element("text",
                   {{"id", "y-description"},
                    {"x", px(x)},
                    {"y", px(y)},
                    {"text-anchor", "middle"},
                    {"transform", fmt::format("rotate(-90 {} {})", px(x), px(y))}},
                   o.y_description);
  }
  w.close("g");
}

void write_legend(XmlWriter& w, const std::vector<LineSeries>& series, const LineChartOptions& o) {
  if (series.empty()) return;
  size_t longest = 0;
  // Label widths are estimated as code points times GLYPH_WIDTH rather than from font metrics.
  for (const auto& s : series) longest = std::max(longest, count_code_points(s.label));
  const double row_height = o.legend_font_size + 6.0;
  // With the defaults and a 10-character label the box is 10 + 30 + 10 × 12 × 0.6 = 112 pixels
  // wide, so box_x is 1150 - 10 - 112 = 1028.
  const double box_width = 2 * LEGEND_PADDING + o.legend_mark_area + longest * o.legend_font_size * GLYPH_WIDTH;
  const double box_height = 2 * LEGEND_PADDING + row_height * series.size();
  const double box_x = o.width - double(o.legend_margin) - box_width;
  // The box is centred on the plot's vertical middle. Two series give a height of 10 + 2 × 18 =
  // 46, and with the plot from 10 to 278, box_y = 144 - 23 = 121.
  const double box_y = (o.margin_top + (o.height - o.margin_bottom)) / 2.0 - box_height / 2;

  w.open("g", {{"id", "legend"}, {"font-size", std::to_string(o.legend_font_size)}});
  w.empty("rect", {{"x", px(box_x + 0.5)},
                   {"y", px(box_y + 0.5)},
                   {"width", px(box_width)},
                   {"height", px(box_height)},
                   {"fill", "none"},
                   {"stroke", "rgb(0,0,0)"},
                   {"stroke-width", "1"},
                   {"vector-effect", "non-scaling-stroke"}});
  for (size_t i = 0; i < series.size(); ++i) {
    // x is the centre of the mark area, so the label at x + legend_mark_area / 2 starts where that
    // area ends.
    const double x = box_x + LEGEND_PADDING + o.legend_mark_area / 2.0;
    const double y = box_y + LEGEND_PADDING + row_height * i + row_height / 2;
    // The mark: the rectangle from (x - 5, y + 1) to (x + 5, y), outlined in the series colour.
    w.empty("rect", {{"x", px(x - 5)},
                     {"y", px(y)},
                     {"width", "10"},
                     {"height", "1"},
                     {"fill", "none"},
                     {"stroke", css_color(series[i].color)},
                     {"stroke-width", "1"},
                     {"vector-effect", "non-scaling-stroke"}});
    w.text_element("text", {{"x", px(x + o.legend_mark_area / 2.0)}, {"y", px(y)}, {"dominant-baseline", "central"}},
                   series[i].label);
  }
  w.close("g");
}

}  // namespace

// Example: y_max 1 and max_labels 5 start at decade 0.01. Steps 0.01, 0.02, 0.05, 0.1 and 0.2 give
// 101, 51, 21, 11 and 6 values, and step 0.5 gives 0, 0.5 and 1.
std::vector<double> y_label_values(double y_max, unsigned max_labels) {
  std::vector<double> out;
  if (max_labels == 0 || !std::isfinite(y_max) || y_max <= 0) return out;
  // A single label can only be 0, which needs no step search.
  if (max_labels == 1) return {0.0};
  // Start one decade below the step that would spread max_labels values evenly, then widen.
  double decade = std::pow(10.0, std::floor(std::log10(y_max / max_labels)) - 1);
  // The loop ends because the step keeps growing; at the latest, once the step exceeds y_max,
  // count is 1.
  for (;;) {
    for (double m : {1.0, 2.0, 5.0}) {
      const double step = m * decade;
      // A tiny tolerance keeps y_max itself when it is a multiple of the step.
      const double count = std::floor(y_max / step * (1 + 1e-9)) + 1;
      if (count <= max_labels) {
        for (double k = 0; k < count; ++k) out.push_back(k * step);
        return out;
      }
    }
    decade *= 10;
  }
}

Result<std::string> render_line_chart(const std::vector<LineSeries>& series, const LineChartOptions& options) {
  auto area = plot_area(options);
  if (!area) return area.error();
  const Plot& plot = area.value();

  XmlWriter w(true);
  w.raw("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  const std::string width = std::to_string(options.width), height = std::to_string(options.height);
  const std::string view_box = fmt::format("0 0 {} {}", width, height);
  // Leaving out width lets the viewer size the root horizontally while the height stays fixed.
  if (options.stretch_to_width) {
    w.open("svg", {{"preserveAspectRatio", "none"},
                   {"height", height},
                   {"viewBox", view_box},
                   {"xmlns", "http://www.w3.org/2000/svg"}});
  } else {
    w.open("svg",
           {{"width", width}, {"height", height}, {"viewBox", view_box}, {"xmlns", "http://www.w3.org/2000/svg"}});
  }
  w.open("defs");
  // Series lines are clipped to the plot rectangle, so values above y_max or past x_max do not
  // spill into the margins.
  w.open("clipPath", {{"id", "plot-area"}});
  w.empty("rect", {{"x", px(plot.left)},
                   {"y", px(plot.top)},
                   {"width", px(plot.right - plot.left)},
                   {"height", px(plot.bottom - plot.top)}});
  w.close("clipPath");
  w.close("defs");

  w.open("g", {{"id", "series"}, {"clip-path", "url(#plot-area)"}, {"fill", "none"}, {"stroke-width", "1"}});
  for (const auto& s : series) {
    // The split open form lets a <title> child follow, which SVG viewers commonly show as the
    // line's tooltip.
    w.begin_open("path");
    w.attribute("d", series_path(plot, s.values));
    w.attribute("stroke", css_color(s.color));
    w.attribute("vector-effect", "non-scaling-stroke");
    w.end_open();
    w.text_element("title", {}, s.label);
    w.close("path");
  }
  w.close("g");

  // Axes, labels and legend come after the series so they are painted on top of the lines.
  write_axes_and_labels(w, plot, options);
  write_legend(w, series, options);
  w.close("svg");
  w.raw("\n");
  return w.take();
}

}  // namespace kelvorine
