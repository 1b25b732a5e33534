/*
 * Tests the HTML report page. html_escape is checked on its own, and every text value of a
 * ReportTemplate must reach the page escaped. The page's sections, the markup of each timeline
 * element and the collapsible graph blocks must appear in a fixed order. The page must fetch
 * nothing beyond its report directory except one version lookup. sample() supplies a filled
 * template that the page tests share.
 */
#include "report/report_page.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "report/html_escape.hpp"

namespace kelvorine {
namespace {

struct EscapeCase {
  std::string input;
  std::string expected;
};

class HtmlEscapeTest : public testing::TestWithParam<EscapeCase> {};

// Existing entities are escaped again, so &lt; becomes &amp;lt;. Valid UTF-8, tabs and newlines
// pass through unchanged. A stray byte, a cut-off lead byte or a NUL each become the UTF-8
// replacement character.
TEST_P(HtmlEscapeTest, EscapesTheFiveSpecialCharactersAndRepairsBytes) {
  EXPECT_EQ(html_escape(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Characters, HtmlEscapeTest,
    testing::Values(EscapeCase{"<", "&lt;"}, EscapeCase{">", "&gt;"}, EscapeCase{"&", "&amp;"},
                    EscapeCase{"\"", "&quot;"}, EscapeCase{"'", "&#x27;"}, EscapeCase{"&lt;", "&amp;lt;"},
                    EscapeCase{"plain text 1.0", "plain text 1.0"}, EscapeCase{"caf\xC3\xA9 \xE2\x9F\xB2", "caf\xC3\xA9 \xE2\x9F\xB2"},
                    EscapeCase{"a\xFF" "b", "a\xEF\xBF\xBD" "b"}, EscapeCase{"\xC3", "\xEF\xBF\xBD"},
                    EscapeCase{std::string("a\0b", 3), "a\xEF\xBF\xBD" "b"}, EscapeCase{"tab\tnew\nline", "tab\tnew\nline"}));

// Fills every text field and puts one timeline element of each kind in the list.
ReportTemplate sample() {
  ReportTemplate t;
  t.job_id = "job-1";
  t.job_started = "2024-05-01T12:00:00.000000Z";
  t.job_finished = "2024-05-01T12:01:00.000000Z";
  t.command = "python3 script.py";
  t.hostname = "host";
  t.python_version = "3.11.2";
  t.os = "Debian GNU/Linux 12 (bookworm) (6.1.0)";
  t.available_cpus = 4;
  t.timeline_elements = {ProcessHeader{"Process 7"}, ThreadTimeline{"Thread 1 timeline", "performance/thread-1.svg"},
                         NativeThreadsTimeline{"libz.so threads", "performance/nativethreads-1.svg"}};
  return t;
}

// Every value the page is filled with, each set to a text holding all five special characters.
struct ValueCase {
  // Serves both as the test-instance name and as a marker inside the hostile text.
  const char* name;
  std::function<void(ReportTemplate&, const std::string&)> set;
};

class TemplateValueEscapingTest : public testing::TestWithParam<ValueCase> {};

TEST_P(TemplateValueEscapingTest, IsInsertedEscaped) {
  // The field name inside the text ties the escaped match to this field, not to any other place
  // with similar text.
  const std::string hostile = "<b id=\"x\">&'" + std::string(GetParam().name) + "</b>";
  ReportTemplate t = sample();
  GetParam().set(t, hostile);
  const std::string page = render_report_page(t);
  // The raw text must be absent and its escaped form present. The single quote becomes &#x27;.
  EXPECT_EQ(page.find(hostile), std::string::npos);
  EXPECT_NE(page.find("&lt;b id=&quot;x&quot;&gt;&amp;&#x27;" + std::string(GetParam().name) + "&lt;/b&gt;"),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Values, TemplateValueEscapingTest,
    testing::Values(ValueCase{"version", [](ReportTemplate& t, const std::string& v) { t.version = v; }},
                    ValueCase{"job_id", [](ReportTemplate& t, const std::string& v) { t.job_id = v; }},
                    ValueCase{"job_started", [](ReportTemplate& t, const std::string& v) { t.job_started = v; }},
                    ValueCase{"job_finished", [](ReportTemplate& t, const std::string& v) { t.job_finished = v; }},
                    ValueCase{"command", [](ReportTemplate& t, const std::string& v) { t.command = v; }},
                    ValueCase{"hostname", [](ReportTemplate& t, const std::string& v) { t.hostname = v; }},
                    ValueCase{"python_version", [](ReportTemplate& t, const std::string& v) { t.python_version = v; }},
                    ValueCase{"os", [](ReportTemplate& t, const std::string& v) { t.os = v; }},
                    ValueCase{"process_title",
                              [](ReportTemplate& t, const std::string& v) { t.timeline_elements = {ProcessHeader{v}}; }},
                    ValueCase{"thread_title",
                              [](ReportTemplate& t, const std::string& v) {
                                t.timeline_elements = {ThreadTimeline{v, "a.svg"}};
                              }},
                    ValueCase{"thread_path",
                              [](ReportTemplate& t, const std::string& v) {
                                // The path lands in a data or src attribute, where a quote could
                                // end the attribute, so it is checked apart from the title.
                                t.timeline_elements = {ThreadTimeline{"t", v}};
                              }},
                    ValueCase{"native_title",
                              [](ReportTemplate& t, const std::string& v) {
                                t.timeline_elements = {NativeThreadsTimeline{v, "a.svg"}};
                              }},
                    ValueCase{"native_path",
                              [](ReportTemplate& t, const std::string& v) {
                                t.timeline_elements = {NativeThreadsTimeline{"t", v}};
                              }}),
    [](const testing::TestParamInfo<ValueCase>& info) { return std::string(info.param.name); });

// Finds each text after the previous one; reports the first that is missing or out of order.
void expect_in_order(const std::string& page, const std::vector<std::string>& texts) {
  // An ASSERT inside this helper returns only from the helper, so the calling test goes on after
  // the first missing text.
  size_t at = 0;
  for (const auto& text : texts) {
    const size_t found = page.find(text, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << text;
    // The search resumes after the end of the last match, so a text listed twice, like the
    // repeated summary line, must appear twice.
    at = found + text.size();
  }
}

// Checks the page from top to bottom: head, styles and scripts, job and system info with the
// sample's values, then the timeline, memory and runtime sections. The title carries job_finished.
TEST(ReportPage, SectionsHeadingsAndLabelsInOrder) {
  const std::string page = render_report_page(sample());
  expect_in_order(
      page,
      {"<!DOCTYPE html>", "<meta charset=\"utf-8\">",
       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
       "<title>Kelvorine Profiling Report (2024-05-01T12:01:00.000000Z)</title>", "<style>",
       "body { font-family: sans-serif; font-size: 18px; line-height: 1.4;", "summary { text-decoration: underline; }",
       "details { cursor: pointer; }", "margin-top: 2rem;", ".svg-container { resize: vertical; overflow: auto; height: fit-content; }",
       ".svg-container-2 { padding: 10px; }", ".slider-handle { box-shadow:",
       ".timeline-headline { position: relative; margin-bottom: 10px; margin-left: 10px; }", "</style>",
       "function compatRequestFullscreen(elem)", "function fullScreen(id)", "function loaded()",
       "setTimeout(loaded, 1000);", "</head>", "<div class=\"grid-container\">",
       "Kelvorine Performance + Memory Profiling", "<div class=\"callout primary\">",
       "Need help, or does something look wrong?", "mailto:support@kelvorine.dev",
       "<h2>Job and system info</h2>", std::string("Kelvorine version: <span id=\"kelvorineVersion\">") + KELVORINE_VERSION + "</span>",
       "<span id=\"latestKelvorineVersion\"></span>", "Job ID: <code>job-1</code>",
       "<summary>More details</summary>", "Job started: 2024-05-01T12:00:00.000000Z",
       "Job finished: 2024-05-01T12:01:00.000000Z", "Command: <code>python3 script.py</code>", "Hostname: host",
       "Python version: 3.11.2", "OS: Debian GNU/Linux 12 (bookworm) (6.1.0)",
       "Available CPUs: 4 &nbsp; <small>(logical CPUs, including where relevant the impact of hyperthreading, "
       "schedaffinity, and cgroups/containers)</small>",
       "<h2 id=\"timelines\">Runtime performance: per-thread timeline</h2>", "<summary>What information does this graph provide?</summary>",
       "Each sample is ~47ms of runtime in a single thread that is alive at that moment time.", "\"CPU\"", "\"Waiting\"",
       "<summary>Tips and tricks</summary>", "<li>Drag the sliders on top to zoom in.</li>",
       "<li>Hover over a frame to see the full text as a tooltip.</li>",
       "<li>You can resize each thread timeline vertically by dragging the bottom-right corner.</li>",
       "data=\"performance/timeline_axis.svg\"", "id=\"timelineSlider\"", "id=\"timelineStartPercentage\" value=\"0\"",
       "id=\"timelineEndPercentage\" value=\"100\"", "<div id=\"timelineView\">",
       "<h4 class=\"timeline-headline\">Process 7</h4>", "<h5 class=\"timeline-headline\">Thread 1 timeline</h5>",
       "<h5 class=\"timeline-headline\">libz.so threads</h5>", "<h2 id=\"memory\">Memory profiling: combined flamegraph</h2>",
       "<summary>What information does this graph provide?</summary>", "<summary>Known limitations</summary>",
       "OpenBLAS allocations are currently omitted, since they tend to be misleading; for more details see the",
       "<p>Anonymous memory mappings that only reserve address space (made with PROT_NONE or MAP_NORESERVE, as "
       "memory pools such as pyarrow's do) count by the part of them that is resident",
       "<b>Normal memory graph</b>", "<b>Reversed memory graph</b>", "<h2 id=\"runtime\">Runtime performance: combined flamegraph</h2>",
       "<summary>What information does this graph provide?</summary>",
       "<b>You usually don't want to use this graph for multithreaded or multiprocessing jobs; use the timeline "
       "instead if possible.</b>",
       "<b>Combined threads flamegraph</b>", "<b>Reversed threads flamegraph</b>", "<script>",
       "/pypi/kelvorine/json", "function hookUpTimelineSlider()", "</script>", "</div>\n</body>\n</html>\n"});
}

// An <hr> comes before the process header and after each thread or native entry. Thread charts are
// embedded as objects, and native charts as images capped at 288 pixels, the chart's own height.
TEST(ReportPage, TimelineElementsInTheirOwnMarkup) {
  const std::string page = render_report_page(sample());
  EXPECT_NE(page.find("\n  <hr>\n  <h4 class=\"timeline-headline\">Process 7</h4>\n  <h5 class=\"timeline-headline\">"
                      "Thread 1 timeline</h5>\n  <div class=\"svg-container\">\n    <object "
                      "data=\"performance/thread-1.svg\" type=\"image/svg+xml\" width=\"100%\"></object>\n  </div>\n  "
                      "<hr>\n  <h5 class=\"timeline-headline\">libz.so threads</h5>\n  <div "
                      "class=\"svg-container-2\">\n    <img src=\"performance/nativethreads-1.svg\" alt=\"libz.so "
                      "threads\" width=\"100%\" style=\"max-height: 288px\">\n  </div>\n  <hr>\n</div>"),
            std::string::npos);
}

TEST(ReportPage, GraphBlocksWithOnlyTheFirstMemoryGraphOpen) {
  const std::string page = render_report_page(sample());
  // Groups 3 to 6 are the element id, the full-screen target, the link and the object data. The
  // loop below requires all four to name the same file.
  static const std::regex block_re(
      "<details( open)?>\n<summary><b>([^<]+)</b></summary>\n<p class=\"text-center\"><button type=\"button\" "
      "class=\"button\" onclick=\"fullScreen\\('#([a-z-]+)-svg'\\)\">Full screen</button> \xC2\xB7 <a class=\"button\" "
      "href=\"([a-z-]+)\\.svg\" target=\"_blank\" rel=\"noopener noreferrer\">Open in new window</a></p>\n<object "
      "id=\"([a-z-]+)-svg\" data=\"([a-z-]+)\\.svg\" type=\"image/svg\\+xml\" width=\"100%\"></object>\n"
      "<br><br><br>\n</details>");
  std::vector<std::string> seen;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), block_re); it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    EXPECT_EQ(m[3], m[4]);
    EXPECT_EQ(m[3], m[5]);
    EXPECT_EQ(m[3], m[6]);
    seen.push_back(m[3].str() + (m[1].matched ? " open" : "") + ": " + m[2].str());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"peak-memory open: Normal memory graph",
                                            "peak-memory-reversed: Reversed memory graph",
                                            "performance: Combined threads flamegraph",
                                            "performance-reversed: Reversed threads flamegraph"}));
  // First and last occurrences match, so at most one block is open. The list above requires
  // exactly one.
  EXPECT_EQ(page.find("<details open>"), page.rfind("<details open>"));
}

TEST(ReportPage, LoadsNothingFromTheNetwork) {
  const std::string page = render_report_page(sample());
  // Everything the page runs or styles is inline; what it shows comes from the report directory.
  for (const char* pattern : {"<script[^>]*src", "<link", "@import", "url\\(", "(src|data)=\"[a-z]+:"}) {
    EXPECT_FALSE(std::regex_search(page, std::regex(pattern))) << pattern;
  }
  // The policy allows only inline script and style, and images, objects and frames from the report
  // or file:. It permits fetches only to the package index. Its quotes appear as &#x27; because
  // the attribute text is escaped too.
  EXPECT_NE(page.find("<meta http-equiv=\"Content-Security-Policy\" content=\"default-src &#x27;none&#x27;; "
                      "script-src &#x27;unsafe-inline&#x27;; style-src &#x27;unsafe-inline&#x27;; img-src &#x27;self&#x27; "
                      "file:; object-src &#x27;self&#x27; file:; frame-src &#x27;self&#x27; file:; connect-src "
                      "https://pypi.org;"),
            std::string::npos);
  // The version check writes what it fetched as text, and its link goes to an address of our own.
  EXPECT_EQ(page.find("innerHTML"), std::string::npos);
  // With no HTML-parsing writes, fetched text can only land as text.
  EXPECT_EQ(page.find("insertAdjacentHTML"), std::string::npos);
  EXPECT_NE(page.find("link.textContent = \"latest version is \" + latest;"), std::string::npos);
  // The link's address starts with a fixed prefix, not with anything taken from the response.
  EXPECT_NE(page.find("link.href = \"https://kelvorine.dev/"), std::string::npos);
  // A failed fetch is ignored, so offline viewing shows no error.
  EXPECT_NE(page.find(".catch(function () {});"), std::string::npos);
}

}  // namespace
}  // namespace kelvorine
