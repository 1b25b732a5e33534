/*
 * Tests elapsed_ms_to_string and the SVG produced by dump_timeline_axis. The unit of every label
 * follows the total time, and the axis draws eleven ticks at fixed x positions inside a 1200-wide
 * view. ticks_of matches the exact tick markup, whitespace included, so changes to the layout show
 * up as missing ticks. The framing test pins the document head, the script's font scaling, the
 * base line and the closing tags.
 */
#include "render/time_axis.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <regex>
#include <string>
#include <vector>

namespace kelvorine {
namespace {

struct LabelCase {
  uint64_t ms;
  uint64_t total_ms;
  const char* expected;
};

class ElapsedLabelTest : public testing::TestWithParam<LabelCase> {};

// Totals up to 60000 ms show seconds with milliseconds; totals up to 3600000 show minutes and
// seconds; larger totals show hours and minutes. Lower units are truncated: 125999 ms is 2m 5s,
// and 4020000 ms is 67 minutes, shown as 1h 7m.
TEST_P(ElapsedLabelTest, UnitFollowsTheTotal) {
  EXPECT_EQ(elapsed_ms_to_string(GetParam().ms, GetParam().total_ms), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Labels, ElapsedLabelTest,
                         testing::Values(LabelCase{0, 0, "0.000s"}, LabelCase{45, 1000, "0.045s"},
                                         LabelCase{1500, 60000, "1.500s"}, LabelCase{60000, 60000, "60.000s"},
                                         LabelCase{60000, 60001, "1m 0s"}, LabelCase{9000, 90000, "0m 9s"},
                                         LabelCase{125999, 3600000, "2m 5s"}, LabelCase{3600000, 3600000, "60m 0s"},
                                         LabelCase{4020000, 3600001, "1h 7m"}, LabelCase{720000, 7200000, "0h 12m"}));

struct Tick {
  uint64_t x;
  std::string anchor;
  std::string label;
};

std::vector<Tick> ticks_of(const std::string& svg) {
  static const std::regex tick_re(
      "\n  \n<path stroke=\"#000000\" stroke-width=\"1\" d=\"M (\\d+) 36 L (\\d+) 26\" "
      "vector-effect=\"non-scaling-stroke\" shape-rendering=\"crispEdges\" />\n"
      "<text x=\"(\\d+)\" y=\"24\" text-anchor=\"(\\w+)\">\n ([^\n]*)\n</text>\n");
  std::vector<Tick> out;
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), tick_re); it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    // The tick's line and its text must share one x.
    EXPECT_EQ(m[1], m[2]);
    EXPECT_EQ(m[1], m[3]);
    out.push_back(Tick{std::stoull(m[1]), m[4], m[5]});
  }
  return out;
}

std::vector<std::string> labels_of(const std::string& svg) {
  std::vector<std::string> out;
  for (const auto& t : ticks_of(svg)) out.push_back(t.label);
  return out;
}

std::string axis(uint64_t elapsed_ms) {
  auto r = dump_timeline_axis(elapsed_ms);
  EXPECT_TRUE(r.ok());
  return r.ok() ? r.value() : std::string();
}

TEST(TimelineAxis, ElevenTicksAtFixedPositionsWithTheirAnchors) {
  const auto ticks = ticks_of(axis(4700));
  ASSERT_EQ(ticks.size(), 11u);
  // Tick i sits at i * 120. The last one is at 1199, so it stays inside the 1200-wide view, and
  // the end ticks are anchored inward.
  const std::vector<uint64_t> xs{0, 120, 240, 360, 480, 600, 720, 840, 960, 1080, 1199};
  for (size_t i = 0; i < ticks.size(); ++i) {
    EXPECT_EQ(ticks[i].x, xs[i]);
    EXPECT_EQ(ticks[i].anchor, i == 0 ? "start" : i == 10 ? "end" : "middle");
  }
  // Tick 1 shows 4700 / 10 = 470 ms.
  EXPECT_EQ(ticks[1].label, "0.470s");
}

TEST(TimelineAxis, LabelsUseTheUnitOfTheWholeAxis) {
  EXPECT_EQ(labels_of(axis(0)), std::vector<std::string>(11, "0.000s"));
  // Steps of 9000 ms: tick 7 is 63000 ms, shown as 1m 3s.
  EXPECT_EQ(labels_of(axis(90000)),
            (std::vector<std::string>{"0m 0s", "0m 9s", "0m 18s", "0m 27s", "0m 36s", "0m 45s", "0m 54s", "1m 3s",
                                      "1m 12s", "1m 21s", "1m 30s"}));
  EXPECT_EQ(labels_of(axis(7200000)),
            (std::vector<std::string>{"0h 0m", "0h 12m", "0h 24m", "0h 36m", "0h 48m", "1h 0m", "1h 12m", "1h 24m",
                                      "1h 36m", "1h 48m", "2h 0m"}));
}

TEST(TimelineAxis, TheProductSaturatesBeforeTheDivision) {
  constexpr uint64_t MAX = std::numeric_limits<uint64_t>::max();
  const auto labels = labels_of(axis(MAX));
  ASSERT_EQ(labels.size(), 11u);
  // From tick 1 on, elapsed_ms * i is past the 64-bit range: every such tick shows MAX / 10.
  EXPECT_EQ(labels[1], elapsed_ms_to_string(MAX / 10, MAX));
  EXPECT_EQ(labels[10], elapsed_ms_to_string(MAX / 10, MAX));
}

TEST(TimelineAxis, FixedFramingAroundTheTicks) {
  const std::string svg = axis(1000);
  EXPECT_EQ(svg.rfind(
                "<?xml version=\"1.0\" standalone=\"no\"?>\n<svg\n  id=\"svg\"\n  width=\"100%\"\n  height=\"100%\"\n"
                "  viewBox=\"0 0 1200 50\"\n  xmlns=\"http://www.w3.org/2000/svg\"\n  >\n  <style><![CDATA[\n",
                0),
            0u);
  EXPECT_NE(svg.find("element.style.fontSize = Math.round((1200 / svg_width) * 14) + \"px\";"), std::string::npos);
  EXPECT_NE(svg.find("  ]]></script>\n  \n  <path stroke=\"#000000\" stroke-width=\"1\" fill=\"none\"  d=\"M 0 36 L "
                     "1199 36\" vector-effect=\"non-scaling-stroke\" shape-rendering=\"crispEdges\" />\n  \n  \n<path"),
            std::string::npos);
  // The document ends right after the last tick's text, with no trailing newline.
  EXPECT_EQ(svg.substr(svg.size() - 16), "\n</text>\n\n</svg>");
}

}  // namespace
}  // namespace kelvorine
