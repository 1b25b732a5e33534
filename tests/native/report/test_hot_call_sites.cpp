/*
 * Tests the hot-call-site summary: labels shortened from frame text, per-site byte and sample
 * totals built from folded stack lines, and the summary section the report page draws from them.
 * add_memory_lines and add_runtime_lines fill one HotCallSites in place, and render_report_page
 * reads it through ReportTemplate::hot_call_sites. A folded line is frames joined by semicolons,
 * outermost first, then a space and a count.
 */
#include "report/hot_call_sites.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "render/status_labels.hpp"
#include "report/report_page.hpp"

namespace kelvorine {
namespace {

// Text before the last slash of the path is dropped, and the line and function stay as given, so
// labels with no slash come back unchanged.
TEST(HotCallSites, ShortLabelsKeepTheFilesLastComponentLineAndFunction) {
  EXPECT_EQ(short_call_site_label("/srv/app/words.py:12 (count)"), "words.py:12 (count)");
  EXPECT_EQ(short_call_site_label("words.py:3 (<module>)"), "words.py:3 (<module>)");
  // The function's name may hold " (" itself.
  EXPECT_EQ(short_call_site_label("/p/c.py:7 (f (x))"), "c.py:7 (f (x))");
  EXPECT_EQ(short_call_site_label("[No Python stack]"), "[No Python stack]");
}

TEST(HotCallSites, MemorySelfAndWithCalleesFromFoldedLines) {
  HotCallSites hot;
  add_memory_lines(hot, {
                            "/p/m.py:1 (<module>);/p/m.py:5 (big) 800",
                            "/p/m.py:1 (<module>);/p/m.py:9 (small);/p/m.py:5 (big) 100",
                            "/p/m.py:1 (<module>);/p/m.py:9 (small) 60",
                            // Recursion: a call site counts once per stack.
                            "/p/m.py:1 (<module>);/p/m.py:20 (rec);/p/m.py:20 (rec) 40",
                        });
  // peak_bytes sums every line's count: 800 + 100 + 60 + 40 = 1000. The outer <module> frame is in
  // every stack but is not among the three sites listed.
  EXPECT_EQ(hot.peak_bytes, 1000u);
  ASSERT_EQ(hot.memory.size(), 3u);
  EXPECT_EQ(hot.memory[0].label, "m.py:5 (big)");
  // Self bytes come only from lines where big is the innermost frame: 800 + 100.
  EXPECT_EQ(hot.memory[0].self_bytes, 900u);
  EXPECT_EQ(hot.memory[0].total_bytes, 900u);
  EXPECT_EQ(hot.memory[1].label, "m.py:9 (small)");
  EXPECT_EQ(hot.memory[1].self_bytes, 60u);
  // The total also takes the 100 of the stack where small calls big: 60 + 100 = 160.
  EXPECT_EQ(hot.memory[1].total_bytes, 160u);
  EXPECT_EQ(hot.memory[2].label, "m.py:20 (rec)");
  // 40, not 80, even though rec appears twice in that stack.
  EXPECT_EQ(hot.memory[2].total_bytes, 40u);
}

// Eight single-frame sites hold 10 to 80 bytes, and only the five largest are kept, 80 down to 40.
TEST(HotCallSites, AtMostFiveSitesMostFirst) {
  HotCallSites hot;
  std::vector<std::string> lines;
  for (int i = 1; i <= 8; ++i) lines.push_back("m.py:" + std::to_string(i) + " (f) " + std::to_string(i * 10));
  add_memory_lines(hot, lines);
  ASSERT_EQ(hot.memory.size(), HOT_CALL_SITES_SHOWN);
  EXPECT_EQ(hot.memory.front().label, "m.py:8 (f)");
  EXPECT_EQ(hot.memory.back().label, "m.py:4 (f)");
}

TEST(HotCallSites, SamplesByStatusOfTheInnermostCallSite) {
  const std::string cpu(STATUS_RUNNING), waiting(STATUS_WAITING), stuck(STATUS_UNINTERRUPTIBLE);
  HotCallSites hot;
  add_runtime_lines(hot, {
                             "/p/m.py:1 (<module>);/p/m.py:5 (spin);" + cpu + " 30",
                             "/p/m.py:1 (<module>);/p/m.py:8 (nap);" + waiting + " 10",
                             "/p/m.py:1 (<module>);/p/m.py:8 (nap);" + stuck + " 5",
                             "/p/m.py:1 (<module>);" + cpu + " 4",
                             "/p/m.py:1 (<module>);" + std::string(STATUS_OTHER) + " 1",
                         });
  // Every line counts toward samples, the Other line included: 30 + 10 + 5 + 4 + 1 = 50.
  EXPECT_EQ(hot.samples, 50u);
  ASSERT_EQ(hot.cpu.size(), 2u);
  // A line's samples go to the frame just before its status frame, so <module> gets the 4 of the
  // line where it is innermost.
  EXPECT_EQ(hot.cpu[0].label, "m.py:5 (spin)");
  EXPECT_EQ(hot.cpu[0].samples, 30u);
  EXPECT_EQ(hot.cpu[1].label, "m.py:1 (<module>)");
  ASSERT_EQ(hot.waiting.size(), 1u);
  // nap's waiting and uninterruptible samples merge into one entry: 10 + 5. The Other sample lands
  // in neither list.
  EXPECT_EQ(hot.waiting[0].samples, 15u);
}

// 3 MiB of a 4 MiB peak is 75.0%, and 15 of 20 samples is 75.0%. 15 samples of 47 ms make 705 ms,
// shown as 0.70 s. The empty waiting list prints a fixed sentence.
TEST(HotCallSites, PageShowsTheListsUnderTheHeadingAboveEverythingElse) {
  ReportTemplate values;
  values.hot_call_sites.peak_bytes = 4 << 20;
  values.hot_call_sites.memory = {{"m.py:5 (<big>)", 3 << 20, 4 << 20}};
  values.hot_call_sites.samples = 20;
  values.hot_call_sites.sample_interval_ms = 47;
  values.hot_call_sites.cpu = {{"m.py:6 (spin)", 15}};
  const std::string page = render_report_page(values);
  const size_t heading = page.find("</h1>");
  const size_t summary = page.find("<section id=\"summary\">");
  ASSERT_NE(summary, std::string::npos);
  EXPECT_LT(heading, summary);
  EXPECT_LT(summary, page.find("<h2>Job and system info</h2>"));
  EXPECT_NE(page.find("<code>m.py:5 (&lt;big&gt;)</code></td><td>3.0 MiB (75.0%)</td><td>4.0 MiB (100.0%)</td>"),
            std::string::npos);
  EXPECT_NE(page.find("<code>m.py:6 (spin)</code></td><td>75.0%</td><td>0.70 s</td>"), std::string::npos);
  EXPECT_NE(page.find("None in the samples."), std::string::npos);  // nothing waited
}

}  // namespace
}  // namespace kelvorine
