/*
 * Tests the line chart: the 1-2-5 steps chosen by y_label_values, and the SVG from
 * render_line_chart, read back with regexes. The checks cover point positions, gaps, the legend
 * layout and escaping, the axes, width stretching, and the wrapped errors raised when the grid or
 * mesh cannot be made. four_high fixes x_max 2 and y_max 4, so every pixel position in the tests
 * can be traced by hand.
 */
#include "render/line_chart.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <ostream>
#include <string>
#include <vector>

namespace kelvorine {
namespace {

struct LabelsCase {
  double y_max;
  unsigned max_labels;
  std::vector<double> expected;
};

class YLabelsTest : public testing::TestWithParam<LabelsCase> {};

// The step is the smallest 1, 2 or 5 times a power of ten that keeps the label count within
// max_labels. Labels never pass y_max. For example, 11 with step 1 would need 12 labels, so step 2
// gives 0..10, and 3 with step 2 stops at 2. A limit of 0 or a y_max of 0 gives no labels.
TEST_P(YLabelsTest, OneTwoFiveStepsWithinTheLimit) {
  EXPECT_EQ(y_label_values(GetParam().y_max, GetParam().max_labels), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Values, YLabelsTest,
                         testing::Values(LabelsCase{4, 3, {0, 2, 4}}, LabelsCase{2, 2, {0, 2}},
                                         LabelsCase{3, 2, {0, 2}}, LabelsCase{11, 10, {0, 2, 4, 6, 8, 10}},
                                         LabelsCase{100, 5, {0, 50, 100}}, LabelsCase{5, 1, {0}},
                                         LabelsCase{5, 0, {}}, LabelsCase{0, 4, {}}));

// A y_max of 0.5 with 6 labels gives step 0.1. NEAR allows for floating-point rounding in the
// steps.
TEST(YLabels, FractionalStepsForASmallRange) {
  const auto labels = y_label_values(0.5, 6);
  ASSERT_EQ(labels.size(), 6u);
  EXPECT_NEAR(labels[1], 0.1, 1e-12);
  EXPECT_NEAR(labels[5], 0.5, 1e-12);
}

std::vector<std::string> paths_of(const std::string& svg) {
  // Each path becomes "d | stroke", so one string comparison checks both the geometry and the
  // colour.
  static const std::regex path_re("<path d=\"([^\"]*)\" stroke=\"([^\"]*)\"");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), path_re); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1].str() + " | " + (*it)[2].str());
  }
  return out;
}

std::string chart(const std::vector<LineSeries>& series, LineChartOptions options = {}) {
  auto r = render_line_chart(series, options);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().chain());
  return r.ok() ? r.value() : std::string();
}

LineChartOptions four_high() {
  LineChartOptions o;  // 1150 x 288, 10-pixel margins: the plot runs from y 278 (0) up to y 10
  o.x_max = 2;
  o.y_max = 4;
  return o;
}

// x = index / x_max * 1150, and y = 278 - value / 4 * 268. The value 2 at index 1 lands at (575,
// 144).
TEST(LineChart, PointsSpanTheWholeWidthAndTheHeightInsideTheMargins) {
  const auto paths = paths_of(chart({{"CPU", Rgb{178, 178, 255}, {0, 2, 4}}}, four_high()));
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0], "M 0 278 L 575 144 L 1150 10 | rgb(178,178,255)");
}

// NaN breaks a series into runs. In "a" each run is a single point, drawn only as a move at y 278
// - 67 = 211. "b" has one finite point in all, which is drawn as a level line across the full
// width. An empty series gives an empty path and the default black.
TEST(LineChart, BrokenAndSinglePointSeries) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const auto paths =
      paths_of(chart({{"a", Rgb{1, 2, 3}, {1, nan, 1}}, {"b", Rgb{1, 2, 3}, {nan, 2}}, {"c", Rgb{}, {}}}, four_high()));
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths[0], "M 0 211 M 1150 211 | rgb(1,2,3)");  // a gap: two runs, nothing drawn between
  EXPECT_EQ(paths[1], "M 0 144 L 1150 144 | rgb(1,2,3)");  // one point: a level line across
  EXPECT_EQ(paths[2], " | rgb(0,0,0)");
}

TEST(LineChart, LegendListsTheSeriesInOrderWithEscapedLabels) {
  const std::string svg = chart({{"CPU", Rgb{178, 178, 255}, {1}}, {"a<b & 'c'", Rgb{255, 178, 100}, {1}}}, four_high());
  static const std::regex entry_re(
      "<rect x=\"([\\d.]+)\" y=\"([\\d.]+)\" width=\"10\" height=\"1\" fill=\"none\" stroke=\"([^\"]+)\"[^>]*/>\\s*"
      "<text x=\"[\\d.]+\" y=\"([\\d.]+)\" dominant-baseline=\"central\">([^<]*)</text>");
  std::vector<std::smatch> entries;
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), entry_re); it != std::sregex_iterator(); ++it) {
    entries.push_back(*it);
  }
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0][3], "rgb(178,178,255)");
  EXPECT_EQ(entries[0][5], "CPU");
  EXPECT_EQ(entries[1][3], "rgb(255,178,100)");
  EXPECT_EQ(entries[1][5], "a&lt;b &amp; &#39;c&#39;");
  // Groups 2 and 4 are the mark's y and the label's y.
  EXPECT_EQ(entries[0][2], entries[0][4]);  // the mark is centred on its label's line
  // The box hangs in the middle of the right edge, 10 pixels in.
  static const std::regex box_re(
      "<g id=\"legend\"[^>]*>\\s*<rect x=\"([\\d.]+)\" y=\"([\\d.]+)\" width=\"([\\d.]+)\" height=\"([\\d.]+)\"");
  std::smatch box;
  ASSERT_TRUE(std::regex_search(svg, box, box_re));
  // The rect coordinates carry a half-pixel offset, so subtracting 0.5 gives the right edge at
  // 1150 - 10 and the vertical centre at 144.
  EXPECT_NEAR(std::stod(box[1]) - 0.5 + std::stod(box[3]), 1150 - 10, 0.01);
  EXPECT_NEAR(std::stod(box[2]) - 0.5 + std::stod(box[4]) / 2, 144, 0.01);
}

TEST(LineChart, AxesLabelsAndDescription) {
  LineChartOptions o = four_high();
  o.max_y_labels = 3;
  o.y_description = "# threads";
  const std::string svg = chart({}, o);
  // The axes lie on half pixels (x 0.5 and y 277.5).
  EXPECT_NE(svg.find("<path d=\"M 0.5 10 L 0.5 277.5\""), std::string::npos);      // y axis
  EXPECT_NE(svg.find("<path d=\"M 0 277.5 L 1150 277.5\""), std::string::npos);    // x axis
  EXPECT_NE(svg.find("font-family=\"monospace\""), std::string::npos);
  EXPECT_NE(svg.find(">0</text>"), std::string::npos);
  // With at most 3 labels the step is 2, and the label for 2 sits at y 144, halfway up the plot.
  EXPECT_NE(svg.find(" y=\"144\" dominant-baseline=\"central\">2</text>"), std::string::npos);
  EXPECT_NE(svg.find(">4</text>"), std::string::npos);
  EXPECT_NE(svg.find("transform=\"rotate(-90 31 144)\"># threads</text>"), std::string::npos);
  EXPECT_EQ(svg.find("<g id=\"legend\""), std::string::npos);  // no series, no legend
}

TEST(LineChart, StretchingDropsTheFixedWidth) {
  LineChartOptions o = four_high();
  EXPECT_NE(chart({}, o).find("<svg width=\"1150\" height=\"288\" viewBox=\"0 0 1150 288\""), std::string::npos);
  o.stretch_to_width = true;
  const std::string svg = chart({}, o);
  EXPECT_NE(svg.find("<svg preserveAspectRatio=\"none\" height=\"288\" viewBox=\"0 0 1150 288\""), std::string::npos);
  // Cuts out the root svg start tag, so that the missing width attribute is checked there and not
  // in a nested element.
  const std::string root = svg.substr(svg.find("<svg"), svg.find('>', svg.find("<svg")) - svg.find("<svg"));
  EXPECT_EQ(root.find("width="), std::string::npos);
}

struct ChartErrorCase {
  unsigned height;
  double x_max;
  double y_max;
  const char* message;
};

// Lets gtest name a failing parameter case in readable form.
void PrintTo(const ChartErrorCase& c, std::ostream* out) {
  *out << "height " << c.height << ", x_max " << c.x_max << ", y_max " << c.y_max;
}

class LineChartErrorTest : public testing::TestWithParam<ChartErrorCase> {};

// Each failure carries the step that failed as its message and keeps the underlying error as its
// cause.
TEST_P(LineChartErrorTest, NamesTheFailedStep) {
  LineChartOptions o;
  o.height = GetParam().height;
  o.x_max = GetParam().x_max;
  o.y_max = GetParam().y_max;
  auto r = render_line_chart({}, o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), GetParam().message);
  ASSERT_NE(r.error().cause(), nullptr);
}

// A height of 20 is too small for the grid. A y_max of 0, a negative x_max and a NaN y_max each
// fail at the mesh step.
INSTANTIATE_TEST_SUITE_P(Errors, LineChartErrorTest,
                         testing::Values(ChartErrorCase{20, 1, 1, "Failed to create grid"},
                                         ChartErrorCase{288, 1, 0, "Failed to draw mesh"},
                                         ChartErrorCase{288, -1, 1, "Failed to draw mesh"},
                                         ChartErrorCase{288, 1, std::nan(""), "Failed to draw mesh"}));

}  // namespace
}  // namespace kelvorine
