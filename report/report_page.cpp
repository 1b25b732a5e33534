/*
 * Builds index.html as one string, section by section, in a fixed order. The order is: the head
 * with the Content-Security-Policy and the inline style and head script, then the hot-call-site
 * summary, the help callout, the job facts, the per-thread timelines, the memory and runtime
 * flamegraph blocks, and finally the closing script. PageWriter accumulates the output: raw
 * appends markup of this file as it is, and value HTML-escapes anything taken from the template or
 * computed. Several string constants end inside elements they open, and render_report_page closes
 * those elements after appending a link or other content. Because of this, the order of calls is
 * part of the markup.
 */
#include "report/report_page.hpp"

#include <string_view>

#include <fmt/format.h>
#include <type_traits>
#include <variant>

#include "base/support_contact.hpp"
#include "report/assets/report_css.hpp"
#include "report/assets/report_head_js.hpp"
#include "report/assets/report_js.hpp"
#include "report/html_escape.hpp"

namespace kelvorine {

namespace {

// Where the page points its reader. Only the version check fetches anything, and only from
// VERSION_CHECK_URL; the Content-Security-Policy below allows no other connection.
constexpr std::string_view DOCUMENTATION_URL = "https://kelvorine.dev/docs/";
constexpr std::string_view RUNTIME_ARTICLES_URL = "https://kelvorine.dev/articles/faster-python/";
constexpr std::string_view MEMORY_ARTICLES_URL = "https://kelvorine.dev/articles/less-memory/";
constexpr std::string_view KNOWN_LIMITATIONS_URL = "https://kelvorine.dev/docs/known-limitations/";
constexpr std::string_view RELEASE_NOTES_URL = "https://kelvorine.dev/docs/release-notes/";
// closing_script writes this into the page's script. The policy's connect-src must keep allowing
// this host, or the browser blocks the request.
constexpr std::string_view VERSION_CHECK_URL = "https://pypi.org/pypi/kelvorine/json";

// Nothing is loaded from the network: scripts and styles are inline only; pictures and embedded
// documents (an <object> is a framed document) come from the report's own directory, or its server;
// the only connection allowed is the version check's.
constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src 'self' file:; "
    "object-src 'self' file:; frame-src 'self' file:; connect-src https://pypi.org; base-uri 'none'; "
    "form-action 'none'";

// Ends inside an open paragraph of an open div. render_report_page appends the documentation link
// and the contact address, then writes the closing </p> and </div>.
constexpr std::string_view HELP_CALLOUT_START = R"HTML(
<div class="callout primary">
<h5>Need help, or does something look wrong?</h5>
<p>Read the )HTML";

// Ends inside the paragraph and details element it opens. render_report_page appends the runtime
// articles link and then closes both.
constexpr std::string_view TIMELINE_EXPLANATION = R"HTML(
<details>
<summary>What information does this graph provide?</summary>
<p>Time runs from left to right, and there is one graph per thread. Each graph shows what the thread
was running: its Python call stack, with the outermost call at the top and, at the bottom, whether
the thread was running on a CPU or waiting.</p>
<p>Samples are spread evenly over the whole job: about 500&ndash;1000 of them, however long it ran.
A sample that looks long may therefore hide other, shorter activity in between, but the overall
picture stays a reasonable approximation. Each sample is ~47ms of runtime in a single thread that is alive at that moment time.</p>
<p>Each stack ends with "CPU" (the thread was running on a CPU) or "Waiting" (it was waiting, for
example for input or output, for a lock or for a sleep to end).</p>
<p>Want to make your code faster? See )HTML";

// Opens .timeline-clip and #timelineView without closing them. timeline_elements fills
// #timelineView, and render_report_page closes both divs afterwards. The two hidden inputs hold
// the start and end of the shown range as percentages from 0 to 100. The slider handles name them
// in aria-controls.
constexpr std::string_view TIMELINE_TIPS = R"HTML(
<details>
<summary>Tips and tricks</summary>
<ul>
<li>Drag the sliders on top to zoom in.</li>
<li>Hover over a frame to see the full text as a tooltip.</li>
<li>You can resize each thread timeline vertically by dragging the bottom-right corner.</li>
</ul>
</details>
<div class="timeline-header">
<object class="timeline-axis" data="performance/timeline_axis.svg" type="image/svg+xml" width="100%"></object>
<div class="slider" id="timelineSlider" data-initial-start="0" data-initial-end="100">
<span class="slider-fill"></span>
<span class="slider-handle" role="slider" tabindex="0" aria-label="Start of the time range shown" aria-controls="timelineStartPercentage" aria-valuemin="0" aria-valuemax="100" aria-valuenow="0"></span>
<span class="slider-handle" role="slider" tabindex="0" aria-label="End of the time range shown" aria-controls="timelineEndPercentage" aria-valuemin="0" aria-valuemax="100" aria-valuenow="100"></span>
<input type="hidden" id="timelineStartPercentage" value="0">
<input type="hidden" id="timelineEndPercentage" value="100">
</div>
</div>
<div class="timeline-clip">
<div id="timelineView">)HTML";

// How mappings that only reserve address space are counted (src/reservations/resident_measurer.hpp).
constexpr std::string_view RESERVATION_LIMITATION =
    "Anonymous memory mappings that only reserve address space (made with PROT_NONE or MAP_NORESERVE, as "
    "memory pools such as pyarrow's do) count by the part of them that is resident, measured at each sample, "
    "not by their length; every other anonymous mapping counts its whole length at once.";

// Like the timeline text, this ends inside an open paragraph of the first details element. The
// caller appends the memory articles link and closes them.
constexpr std::string_view MEMORY_EXPLANATION_START = R"HTML(
<h2 id="memory">Memory profiling: combined flamegraph</h2>
<details>
<summary>What information does this graph provide?</summary>
<p>These graphs show the memory that was allocated at the moment of peak memory usage, and which
code allocated it.</p>
<p>The wider and redder a bar, the more memory was allocated by that function or by the functions
it called; a bar as wide as the graph (100%) stands for all of it. The order from left to right
carries no meaning.</p>
<p>The first graph puts the outermost caller at the top. The second is reversed: it starts from the
innermost functions, the ones that allocated the memory, and works its way up to their callers, so
all calls of one function are merged into one bar.</p>
<p>Want to use less memory? See )HTML";

constexpr std::string_view RUNTIME_EXPLANATION_START = R"HTML(
<h2 id="runtime">Runtime performance: combined flamegraph</h2>
<details>
<summary>What information does this graph provide?</summary>
<p>This graph merges all the threads of the timeline above into one graph. The width of a bar is
its share of the runtime of all threads together; the order from left to right carries no
meaning.</p>
<p><b>You usually don't want to use this graph for multithreaded or multiprocessing jobs; use the timeline instead if possible.</b>
For example, a job with extra threads that sit idle shows them as a large share of waiting, which
shrinks the share of the threads that do the work.</p>
</details>
)HTML";

// "32.0 MiB (80.0%)": bytes in MiB and their share of `whole`.
std::string mib_and_share(uint64_t bytes, uint64_t whole) {
  // When whole is 0, the share is 0% rather than a division by zero. Example: 33554432 bytes of a
  // 41943040-byte peak gives 33554432 / 1048576 = 32.0 MiB and 80.0%.
  const double share = whole == 0 ? 0.0 : 100.0 * static_cast<double>(bytes) / static_cast<double>(whole);
  return fmt::format("{:.1f} MiB ({:.1f}%)", static_cast<double>(bytes) / (1024.0 * 1024.0), share);
}

// Holds the page in out_. raw is used only for this file's own fixed markup. value escapes text,
// so template strings, numbers turned into text and addresses go through value.
class PageWriter {
 public:
  void raw(std::string_view text) { out_ += text; }
  void value(std::string_view text) { append_html_escaped(out_, text); }
  // Moves the buffer out, so it is called once, after the last section is written.
  std::string take() { return std::move(out_); }

  // A link that opens in a new window without giving that window a handle on this page.
  void external_link(std::string_view url, std::string_view text) {
    raw("<a href=\"");
    value(url);
    raw("\" target=\"_blank\" rel=\"noopener noreferrer\">");
    value(text);
    raw("</a>");
  }

  // A collapsible block with a flamegraph: full-screen and open buttons, then the graph itself.
  // The summary: the call sites that held the most memory at the peak, and those seen most often
  // on a CPU and waiting, as three small tables.
  void hot_call_sites(const HotCallSites& hot) {
    // The section id is the target of the "Summary" link in the contents line.
    raw("\n<section id=\"summary\">\n<h2>Summary: where memory and time went</h2>\n");
    raw("<table class=\"hot-call-sites\" id=\"hotMemory\">\n<caption>Held the most memory at the peak</caption>\n"
        "<tr><th>Call site</th><th>Self</th><th>With callees</th></tr>\n");
    // Rows follow the order of hot.memory. Both columns are shares of hot.peak_bytes: Self is what
    // the site itself held, and With callees includes the functions it called.
    for (const MemoryCallSite& site : hot.memory) {
      raw("<tr><td><code>");
      value(site.label);
      raw("</code></td><td>");
      value(mib_and_share(site.self_bytes, hot.peak_bytes));
      raw("</td><td>");
      value(mib_and_share(site.total_bytes, hot.peak_bytes));
      raw("</td></tr>\n");
    }
    // An empty list still gets a row spanning all three columns, so the table never shows only its
    // header.
    if (hot.memory.empty()) raw("<tr><td colspan=\"3\">No memory was tracked at the peak.</td></tr>\n");
    raw("</table>\n");
    // Both sampled tables use hot.samples as the denominator and hot.sample_interval_ms for the
    // time column.
    sampled_table("hotCpu", "Ran the most on a CPU", hot.cpu, hot);
    sampled_table("hotWaiting", "Waited the most", hot.waiting, hot);
    raw("</section>\n");
  }

  // The id and caption are written raw, so callers pass only fixed text. Example: 250 of 1000
  // samples at a 10 ms interval give 25.0% and 250 × 10 / 1000 = 2.50 s. The product is formed in
  // integers before it is turned into a double.
  void sampled_table(std::string_view id, std::string_view caption, const std::vector<SampledCallSite>& sites,
                     const HotCallSites& hot) {
    raw("<table class=\"hot-call-sites\" id=\"");
    raw(id);
    raw("\">\n<caption>");
    raw(caption);
    raw("</caption>\n<tr><th>Call site</th><th>Share of samples</th><th>Time</th></tr>\n");
    for (const SampledCallSite& site : sites) {
      const double share = hot.samples == 0 ? 0.0 : 100.0 * static_cast<double>(site.samples) / static_cast<double>(hot.samples);
      raw("<tr><td><code>");
      value(site.label);
      raw("</code></td><td>");
      value(fmt::format("{:.1f}%", share));
      raw("</td><td>");
      value(fmt::format("{:.2f} s", static_cast<double>(site.samples * hot.sample_interval_ms) / 1000.0));
      raw("</td></tr>\n");
    }
    if (sites.empty()) raw("<tr><td colspan=\"3\">None in the samples.</td></tr>\n");
    raw("</table>\n");
  }

  // Wraps the flamegraph called name in a details block; open decides whether the block starts
  // expanded. The full-screen button targets the object with id name-svg. Both the new-window link
  // and the object load name.svg relative to the page, which is where the policy's object-src
  // allows it.
  void graph_block(std::string_view name, std::string_view title, bool open) {
    raw(open ? "\n<details open>" : "\n<details>");
    raw("\n<summary><b>");
    value(title);
    // `name` is one of our fixed graph names (letters and "-"), safe inside the handler's quotes.
    raw("</b></summary>\n<p class=\"text-center\"><button type=\"button\" class=\"button\" onclick=\"fullScreen('#");
    raw(name);
    raw("-svg')\">Full screen</button> \u00B7 <a class=\"button\" href=\"");
    value(name);
    raw(".svg\" target=\"_blank\" rel=\"noopener noreferrer\">Open in new window</a></p>\n<object id=\"");
    value(name);
    raw("-svg\" data=\"");
    value(name);
    raw(".svg\" type=\"image/svg+xml\" width=\"100%\"></object>\n<br><br><br>\n</details>");
  }

  // Each process's threads that lived long enough get a panel; the others are folded into one
  // closed block at the end of their process's entries, which says how many it holds.
  void timeline_elements(const std::vector<TimelineHTMLElement>& elements) {
    // folded holds pointers into elements, which stay valid for the whole call. Example: header A,
    // short t1, long t2, header B becomes A, t2, one folded block with t1, then B.
    std::vector<const ThreadTimeline*> folded;
    auto fold = [&] {
      if (folded.empty()) return;
      raw("\n  <details class=\"short-lived-threads\">\n  <summary>");
      value(std::to_string(folded.size()));
      // The count is inserted as text, and the noun follows it: 1 gives "short-lived thread", any
      // other count "short-lived threads".
      raw(folded.size() == 1 ? " short-lived thread" : " short-lived threads");
      raw(" (sampled once)</summary>");
      for (const ThreadTimeline* timeline : folded) timeline_element(*timeline);
      raw("\n  </details>");
      folded.clear();
    };
    for (const auto& element : elements) {
      // Folding happens before the header is written, so the pending block closes the previous
      // process's entries rather than opening the next process.
      if (std::holds_alternative<ProcessHeader>(element)) fold();
      // Only a ThreadTimeline can be folded; every other alternative goes straight to
      // timeline_element.
      if (const auto* timeline = std::get_if<ThreadTimeline>(&element); timeline != nullptr && timeline->short_lived) {
        folded.push_back(timeline);
        continue;
      }
      timeline_element(element);
    }
    // Flushes the short-lived threads of the last process, which no following header would flush.
    fold();
  }

  // Picks the markup by the alternative held. A ProcessHeader becomes a rule and an h4. A
  // ThreadTimeline becomes an object loading its SVG path. The remaining alternative becomes an
  // img with its title as alt text, capped at 288px high.
  void timeline_element(const TimelineHTMLElement& element) {
    std::visit(
        [this](const auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, ProcessHeader>) {
            raw("\n  <hr>\n  <h4 class=\"timeline-headline\">");
            value(e.title);
            raw("</h4>");
          } else if constexpr (std::is_same_v<T, ThreadTimeline>) {
            raw("\n  <h5 class=\"timeline-headline\">");
            value(e.title);
            raw("</h5>\n  <div class=\"svg-container\">\n    <object data=\"");
            value(e.path);
            raw("\" type=\"image/svg+xml\" width=\"100%\"></object>\n  </div>\n  <hr>");
          } else {
            raw("\n  <h5 class=\"timeline-headline\">");
            value(e.title);
            raw("</h5>\n  <div class=\"svg-container-2\">\n    <img src=\"");
            value(e.path);
            raw("\" alt=\"");
            value(e.title);
            raw("\" width=\"100%\" style=\"max-height: 288px\">\n  </div>\n  <hr>");
          }
        },
        element);
  }

 private:
  std::string out_;
};

// The page's closing script (report/assets/report.js: the version check, the range slider and the
// timeline zoom it drives) with the two addresses it uses written in as JavaScript string literals
// (the addresses are constants of ours, plain ASCII without quotes or backslashes).
std::string closing_script() {
  // Replaces every occurrence of each placeholder name with the address in double quotes. The
  // search resumes just past the inserted literal, so text already replaced is never searched
  // again.
  std::string script(REPORT_JS);
  auto put = [&script](std::string_view name, std::string_view url) {
    std::string literal;
    literal.reserve(url.size() + 2);
    literal.append(1, '"').append(url).append(1, '"');
    for (size_t at = script.find(name); at != std::string::npos; at = script.find(name, at + literal.size())) {
      script.replace(at, name.size(), literal);
    }
  };
  put("VERSION_CHECK_URL", VERSION_CHECK_URL);
  put("RELEASE_NOTES_URL", RELEASE_NOTES_URL);
  return script;
}

}  // namespace

// Each section's id matches a link in the contents line written at the start of the body. The
// job-finished time appears in the title and again in the job details.
std::string render_report_page(const ReportTemplate& v) {
  PageWriter w;
  w.raw("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n");
  w.raw("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n");
  // The policy sits inside a double-quoted attribute and contains single quotes, so it goes
  // through value rather than raw.
  w.raw("<meta http-equiv=\"Content-Security-Policy\" content=\"");
  w.value(CONTENT_SECURITY_POLICY);
  w.raw("\">\n<title>Kelvorine Profiling Report (");
  w.value(v.job_finished);
  w.raw(")</title>\n<style>\n");
  // The built-in style sheet and head script are written raw. The policy's 'unsafe-inline' is what
  // lets them apply and run.
  w.raw(REPORT_CSS);
  w.raw("</style>\n<script>\n");
  w.raw(REPORT_HEAD_JS);
  w.raw("</script>\n</head>\n<body>\n<div class=\"grid-container\">\n");
  w.raw("<h1>Kelvorine Performance + Memory Profiling</h1>\n");
  w.raw("<p class=\"contents\">Contents: <a href=\"#summary\">Summary</a> \u00B7 <a href=\"#timelines\">Thread "
        "timelines</a> \u00B7 <a href=\"#memory\">Memory graphs</a> \u00B7 <a href=\"#runtime\">Runtime "
        "graphs</a></p>\n");
  w.hot_call_sites(v.hot_call_sites);

  w.raw(HELP_CALLOUT_START);
  w.external_link(DOCUMENTATION_URL, "documentation");
  w.raw(", or e-mail us at <a href=\"mailto:");
  w.value(SUPPORT_EMAIL);
  w.raw("\">");
  w.value(SUPPORT_EMAIL);
  w.raw("</a>.</p>\n</div>\n");

  w.raw("\n<h2>Job and system info</h2>\n<p>Kelvorine version: <span id=\"kelvorineVersion\">");
  w.value(v.version);
  w.raw("</span> <span id=\"latestKelvorineVersion\"></span><br>\nJob ID: <code>");
  w.value(v.job_id);
  w.raw("</code></p>\n<details>\n<summary>More details</summary>\n<p>Job started: ");
  w.value(v.job_started);
  w.raw("<br>\nJob finished: ");
  w.value(v.job_finished);
  w.raw("<br>\nCommand: <code>");
  w.value(v.command);
  w.raw("</code><br>\nHostname: ");
  w.value(v.hostname);
  w.raw("<br>\nPython version: ");
  w.value(v.python_version);
  w.raw("<br>\nOS: ");
  w.value(v.os);
  w.raw("<br>\nAvailable CPUs: ");
  // The CPU count is turned into text before escaping, like every other template value.
  w.value(std::to_string(v.available_cpus));
  w.raw(" &nbsp; <small>(logical CPUs, including where relevant the impact of hyperthreading, schedaffinity, and "
        "cgroups/containers)</small></p>\n</details>\n");

  w.raw("\n<h2 id=\"timelines\">Runtime performance: per-thread timeline</h2>");
  w.raw(TIMELINE_EXPLANATION);
  w.external_link(RUNTIME_ARTICLES_URL, "our articles on making Python code faster");
  w.raw(".</p>\n</details>");
  w.raw(TIMELINE_TIPS);
  w.timeline_elements(v.timeline_elements);
  // Closes #timelineView and .timeline-clip, which TIMELINE_TIPS left open.
  w.raw("\n</div>\n</div>\n");

  w.raw(MEMORY_EXPLANATION_START);
  w.external_link(MEMORY_ARTICLES_URL, "our articles on reducing memory use");
  // Closes the paragraph and details element that MEMORY_EXPLANATION_START left open, then opens
  // the Known limitations block.
  w.raw(".</p>\n</details>\n<details>\n<summary>Known limitations</summary>\n<p>OpenBLAS allocations are currently "
        "omitted, since they tend to be misleading; for more details see the ");
  w.external_link(KNOWN_LIMITATIONS_URL, "known limitations");
  w.raw(".</p>\n<p>");
  w.raw(RESERVATION_LIMITATION);
  w.raw("</p>\n</details>");
  // Only the normal memory graph starts expanded; the reversed one and both runtime graphs start
  // closed.
  w.graph_block("peak-memory", "Normal memory graph", true);
  w.graph_block("peak-memory-reversed", "Reversed memory graph", false);
  w.raw("\n");

  w.raw(RUNTIME_EXPLANATION_START);
  w.graph_block("performance", "Combined threads flamegraph", false);
  w.graph_block("performance-reversed", "Reversed threads flamegraph", false);
  w.raw("\n");

  // The closing script comes after every element, so the slider and timeline it drives are already
  // parsed when it runs.
  w.raw("\n<script>\n");
  w.raw(closing_script());
  w.raw("</script>\n");
  // Closes the grid-container div opened right after <body>.
  w.raw("</div>\n</body>\n</html>\n");
  return w.take();
}

}  // namespace kelvorine
