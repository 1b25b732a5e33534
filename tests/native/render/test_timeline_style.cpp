/*
 * Tests the timeline styling layered over a flame chart: hex colours without zero padding, the
 * fixed extra markup that closes the document with per-status CSS classes, and
 * finish_timeline_svg, which splices that markup into a rendered graph once. timeline_options
 * gives each status label frame a class matching its status. Input that is not UTF-8 passes
 * through finish_timeline_svg unchanged.
 */
#include "render/timeline_style.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "render/flamegraph_svg.hpp"
#include "render/status_colors.hpp"
#include "render/status_labels.hpp"
#include "render/svg_writer.hpp"

namespace kelvorine {
namespace {

TEST(StatusColors, ShortHexWithoutLeadingZeros) {
  EXPECT_EQ(short_hex_color(RUNNING_COLOR), "#b2b2ff");
  EXPECT_EQ(short_hex_color(WAITING_COLOR), "#ffb264");
  // Each channel is written as hex without padding: 1, 0 and ff give "#10ff".
  EXPECT_EQ(short_hex_color(Rgb{1, 0, 255}), "#10ff");
}

TEST(TimelineStyle, ExtraContentClosesTheFramesAndTheDocument) {
  const std::string& extra = timeline_svg_extra_content();
  EXPECT_EQ(extra.rfind("\n</svg>\n<style type=\"text/css\">\n.waiting-frame rect { fill: #ffb264; }\n", 0), 0u);
  EXPECT_NE(extra.find(".running-frame rect { fill: #b2b2ff; }"), std::string::npos);
  EXPECT_NE(extra.find(".dead-frame rect, .unstarted-frame rect { fill-opacity: 0.3; fill: white; }"),
            std::string::npos);
  EXPECT_NE(extra.find("function zoom(obj) {}\n]]></script>\n</svg>\n"), std::string::npos);
  // The same object each time, so the content is built only once.
  EXPECT_EQ(&extra, &timeline_svg_extra_content());  // built once
}

TEST(TimelineStyle, FinishingARenderedTimelineAddsTheStyleOnce) {
  FlamegraphOptions o;
  o.font_type = "monospace";
  o.flame_chart = true;
  auto svg = render_flamegraph(std::vector<std::string>{"a;b 47", "a 47"}, o);
  ASSERT_TRUE(svg.ok());
  ASSERT_NE(svg.value().find("</svg></svg>"), std::string::npos);
  // The double closing tag is replaced by the extra content, and the quotes around the font family
  // are removed.
  const std::string finished = finish_timeline_svg(svg.value());
  EXPECT_EQ(finished.find("</svg></svg>"), std::string::npos);
  EXPECT_EQ(finished.find("font-family:\"monospace\";"), std::string::npos);
  EXPECT_NE(finished.find("font-family:monospace;"), std::string::npos);
  const size_t at = finished.find(timeline_svg_extra_content());
  ASSERT_NE(at, std::string::npos);
  // A second search starting past the first match finds nothing, so the content was added only
  // once.
  EXPECT_EQ(finished.find(timeline_svg_extra_content(), at + 1), std::string::npos);
}

TEST(TimelineStyle, EveryStatusLabelGetsItsClass) {
  const std::pair<std::string_view, std::string> cases[] = {
      {STATUS_UNSTARTED, "unstarted-frame"}, {STATUS_RUNNING, "running-frame"},
      {STATUS_WAITING, "waiting-frame"},     {STATUS_UNINTERRUPTIBLE, "waiting-frame"},
      {STATUS_OTHER, "waiting-frame"},       {STATUS_DEAD, "dead-frame"},
  };
  for (const auto& [label, css_class] : cases) {
    auto svg = render_flamegraph(std::vector<std::string>{"main.py:1 (main);" + std::string(label) + " 47"},
                                 timeline_options());
    ASSERT_TRUE(svg.ok());
    EXPECT_NE(svg.value().find("class=\"" + css_class + "\"><title>" + xml_escape(label)), std::string::npos)
        << label;
    // Searching past the status frame's class finds no other class, so the main.py frame has none.
    EXPECT_EQ(svg.value().find("class=\"", svg.value().find("class=\"" + css_class) + 1), std::string::npos)
        << label;  // the call site's frame has no class
  }
}

TEST(TimelineStyle, TextThatIsNotUtf8IsLeftAsItIs) {
  const std::string bytes = "<svg>\xff</svg></svg>";
  EXPECT_EQ(finish_timeline_svg(bytes), bytes);
}

}  // namespace
}  // namespace kelvorine
