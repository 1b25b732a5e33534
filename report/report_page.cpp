#include "report/report_page.hpp"

#include <string_view>
#include <type_traits>
#include <variant>

#include "base/support_contact.hpp"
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
constexpr std::string_view VERSION_CHECK_URL = "https://pypi.org/pypi/kelvorine/json";

// Nothing is loaded from the network: scripts and styles are inline only; pictures and embedded
// documents (an <object> is a framed document) come from the report's own directory, or its server;
// the only connection allowed is the version check's.
constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src 'self' file:; "
    "object-src 'self' file:; frame-src 'self' file:; connect-src https://pypi.org; base-uri 'none'; "
    "form-action 'none'";

constexpr std::string_view STYLE = R"CSS(
body { font-family: sans-serif; font-size: 18px; line-height: 1.4; margin: 0; color: #0a0a0a; background: #fefefe; }
summary { text-decoration: underline; }
details { cursor: pointer; }
h1, h2, h3, h4, h5, h6 { margin-top: 2rem; margin-bottom: 0.5rem; font-weight: normal; line-height: 1.2; }
.svg-container { resize: vertical; overflow: auto; height: fit-content; }
.svg-container-2 { padding: 10px; }
.slider-handle { box-shadow: 0 1px 3px rgba(10, 10, 10, 0.45); }
.timeline-headline { position: relative; margin-bottom: 10px; margin-left: 10px; }

.grid-container { max-width: 90rem; margin: 0 auto; padding: 0 1rem; }
a { color: #1468a0; }
code { font-family: monospace; background: #e6e6e6; border: 1px solid #cacaca; padding: 0.1rem 0.3rem; overflow-wrap: anywhere; }
small { font-size: 80%; color: #555; }
.callout { margin: 1rem 0; padding: 1rem; border: 1px solid rgba(10, 10, 10, 0.25); border-radius: 3px; }
.callout.primary { background: #d7ecfa; }
.callout > :first-child { margin-top: 0; }
.callout > :last-child { margin-bottom: 0; }
.text-center { text-align: center; }
.button { display: inline-block; padding: 0.6em 1em; margin: 0 0 0.5rem; border: 0; border-radius: 3px;
  background: #1779ba; color: #fefefe; font: inherit; font-size: 0.9rem; line-height: 1; text-decoration: none; cursor: pointer; }
.button:hover, .button:focus { background: #14679e; color: #fefefe; }
.timeline-header { position: sticky; top: 0; z-index: 10; background: #fefefe; padding-top: 0.5rem; }
.timeline-axis { display: block; width: 100%; }
.timeline-clip { position: relative; overflow: hidden; }
#timelineView { position: relative; left: 0; width: 100%; }
.slider { position: relative; height: 0.5rem; margin: 1.25rem 0; background: #e6e6e6; cursor: pointer; touch-action: none; user-select: none; }
.slider-fill { position: absolute; top: 0; left: 0; width: 100%; height: 100%; background: #8a8a8a; }
.slider-handle { position: absolute; top: 50%; left: 0; width: 1.4rem; height: 1.4rem; transform: translate(-50%, -50%);
  border-radius: 3px; background: #1779ba; cursor: grab; touch-action: none; }
.slider-handle:focus { outline: 2px solid #0a0a0a; outline-offset: 1px; }
)CSS";

constexpr std::string_view HEAD_SCRIPT = R"JS(
function compatRequestFullscreen(elem) {
  if (elem.requestFullscreen) return elem.requestFullscreen();
  if (elem.webkitRequestFullscreen) return elem.webkitRequestFullscreen();
  if (elem.mozRequestFullScreen) return elem.mozRequestFullScreen();
  if (elem.msRequestFullscreen) return elem.msRequestFullscreen();
  return Promise.reject(new Error("Full screen is not supported"));
}
function fullScreen(id) {
  var elem = document.querySelector(id);
  if (!elem) return;
  var height = elem.style.height;
  var restore = function () { elem.style.height = height; };
  elem.style.height = "100%";
  var request;
  try {
    request = compatRequestFullscreen(elem);
  } catch (e) {
    restore();
    return;
  }
  // Older vendor-prefixed requests return nothing: that settles at once.
  Promise.resolve(request).then(restore, restore);
}
// Once the graphs have their size, a container may be made smaller but never taller than its graph.
function loaded() {
  document.querySelectorAll(".svg-container").forEach(function (container) {
    container.style.maxHeight = container.getBoundingClientRect().height + "px";
  });
}
window.addEventListener("load", function () {
  loaded();
  setTimeout(loaded, 1000);
});
)JS";

constexpr std::string_view HELP_CALLOUT_START = R"HTML(
<div class="callout primary">
<h5>Need help, or does something look wrong?</h5>
<p>Read the )HTML";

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

// The page's closing script: the version check, the range slider and the timeline zoom it drives.
constexpr std::string_view CLOSING_SCRIPT_START = R"JS(
<script>
// Compares the published version with this report's; offline or on any failure it does nothing.
// The fetched version is shown as text only, and the link's address is our own.
function checkLatestVersion() {
  if (!window.fetch || !window.Promise) return;
  var span = document.getElementById("latestKelvorineVersion");
  var current = document.getElementById("kelvorineVersion").textContent;
  fetch(VERSION_CHECK_URL, {credentials: "omit", referrerPolicy: "no-referrer", cache: "no-store"})
    .then(function (response) { return response.ok ? response.json() : null; })
    .then(function (data) {
      var latest = data && data.info && data.info.version;
      if (typeof latest !== "string" || latest.length === 0 || latest.length > 64 || latest === current) return;
      var link = document.createElement("a");
      link.href = RELEASE_NOTES_URL;
      link.target = "_blank";
      link.rel = "noopener noreferrer";
      link.textContent = "latest version is " + latest;
      span.textContent = "";
      span.appendChild(document.createTextNode("(Out-of-date; "));
      span.appendChild(link);
      span.appendChild(document.createTextNode(")"));
    })
    .catch(function () {});
}

// A two-handle range slider over 0-100. The handles' values live in the hidden inputs named by their
// aria-controls; after every change the slider element gets a "moved" event. Handles follow the
// pointer (a press on the track moves the nearer handle there) and the arrow, page, Home and End keys.
function setUpRangeSlider(slider) {
  var MIN_GAP = 1;  // percent between the handles, so the range never becomes empty
  var handles = slider.querySelectorAll(".slider-handle");
  var inputs = [0, 1].map(function (i) { return document.getElementById(handles[i].getAttribute("aria-controls")); });
  var fill = slider.querySelector(".slider-fill");
  var values = [Number(slider.dataset.initialStart), Number(slider.dataset.initialEnd)];
  var dragging = -1;

  function show() {
    for (var i = 0; i < 2; i++) {
      handles[i].style.left = values[i] + "%";
      handles[i].setAttribute("aria-valuenow", String(values[i]));
      inputs[i].value = String(values[i]);
    }
    fill.style.left = values[0] + "%";
    fill.style.width = (values[1] - values[0]) + "%";
  }
  function set(i, value) {
    var low = i === 0 ? 0 : values[0] + MIN_GAP;
    var high = i === 0 ? values[1] - MIN_GAP : 100;
    value = Math.min(high, Math.max(low, Math.round(value * 100) / 100));
    if (!isFinite(value) || value === values[i]) return;
    values[i] = value;
    show();
    slider.dispatchEvent(new CustomEvent("moved", {detail: {start: values[0], end: values[1]}}));
  }
  function percentAt(clientX) {
    var box = slider.getBoundingClientRect();
    return box.width > 0 ? (clientX - box.left) / box.width * 100 : 0;
  }

  slider.addEventListener("pointerdown", function (event) {
    if (event.button !== 0) return;
    var at = percentAt(event.clientX);
    var i = event.target === handles[0] ? 0 : event.target === handles[1] ? 1
          : Math.abs(at - values[0]) <= Math.abs(at - values[1]) ? 0 : 1;
    dragging = i;
    try { slider.setPointerCapture(event.pointerId); } catch (e) { /* synthetic or finished pointer */ }
    handles[i].focus();
    if (event.target !== handles[i]) set(i, at);
    event.preventDefault();
  });
  slider.addEventListener("pointermove", function (event) {
    if (dragging >= 0) set(dragging, percentAt(event.clientX));
  });
  var stop = function () { dragging = -1; };
  slider.addEventListener("pointerup", stop);
  slider.addEventListener("pointercancel", stop);
  [0, 1].forEach(function (i) {
    handles[i].addEventListener("keydown", function (event) {
      var step = event.shiftKey ? 10 : 1;
      var moves = {ArrowLeft: -step, ArrowDown: -step, ArrowRight: step, ArrowUp: step, PageDown: -10, PageUp: 10};
      if (event.key === "Home") set(i, 0);
      else if (event.key === "End") set(i, 100);
      else if (moves[event.key] !== undefined) set(i, values[i] + moves[event.key]);
      else return;
      event.preventDefault();
    });
  });
  show();
}

// Zooms the timelines to the slider's range: the view becomes 100 / span percent wide and moves left
// by the start, while the headlines move right by as much, so that they stay in view.
function hookUpTimelineSlider() {
  document.getElementById("timelineSlider").addEventListener("moved", function () {
    var start = Number(document.getElementById("timelineStartPercentage").value);
    var end = Number(document.getElementById("timelineEndPercentage").value);
    var span = (end - start) / 100;
    if (!(span > 0)) return;
    var width = 100 / span;
    var left = -start / span;
    var view = document.getElementById("timelineView");
    view.style.width = width + "%";
    view.style.left = left + "%";
    document.querySelectorAll(".timeline-headline").forEach(function (headline) {
      headline.style.left = (-(left / width) * 100) + "%";
    });
  });
}

function whenReady(action) {
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", action);
  else action();
}
whenReady(function () {
  setUpRangeSlider(document.getElementById("timelineSlider"));
  hookUpTimelineSlider();
  checkLatestVersion();
});
</script>
)JS";

class PageWriter {
 public:
  void raw(std::string_view text) { out_ += text; }
  void value(std::string_view text) { append_html_escaped(out_, text); }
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
    std::vector<const ThreadTimeline*> folded;
    auto fold = [&] {
      if (folded.empty()) return;
      raw("\n  <details class=\"short-lived-threads\">\n  <summary>");
      value(std::to_string(folded.size()));
      raw(folded.size() == 1 ? " short-lived thread" : " short-lived threads");
      raw(" (sampled once)</summary>");
      for (const ThreadTimeline* timeline : folded) timeline_element(*timeline);
      raw("\n  </details>");
      folded.clear();
    };
    for (const auto& element : elements) {
      if (std::holds_alternative<ProcessHeader>(element)) fold();
      if (const auto* timeline = std::get_if<ThreadTimeline>(&element); timeline != nullptr && timeline->short_lived) {
        folded.push_back(timeline);
        continue;
      }
      timeline_element(element);
    }
    fold();
  }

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

// The closing script with the two addresses it uses written in as JavaScript string literals (the
// addresses are constants of ours, plain ASCII without quotes or backslashes).
std::string closing_script() {
  std::string script(CLOSING_SCRIPT_START);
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

std::string render_report_page(const ReportTemplate& v) {
  PageWriter w;
  w.raw("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n");
  w.raw("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n");
  w.raw("<meta http-equiv=\"Content-Security-Policy\" content=\"");
  w.value(CONTENT_SECURITY_POLICY);
  w.raw("\">\n<title>Kelvorine Profiling Report (");
  w.value(v.job_finished);
  w.raw(")</title>\n<style>");
  w.raw(STYLE);
  w.raw("</style>\n<script>");
  w.raw(HEAD_SCRIPT);
  w.raw("</script>\n</head>\n<body>\n<div class=\"grid-container\">\n");
  w.raw("<h1>Kelvorine Performance + Memory Profiling</h1>\n");
  w.raw("<p class=\"contents\">Contents: <a href=\"#summary\">Summary</a> \u00B7 <a href=\"#timelines\">Thread "
        "timelines</a> \u00B7 <a href=\"#memory\">Memory graphs</a> \u00B7 <a href=\"#runtime\">Runtime "
        "graphs</a></p>\n");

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
  w.value(std::to_string(v.available_cpus));
  w.raw(" &nbsp; <small>(logical CPUs, including where relevant the impact of hyperthreading, schedaffinity, and "
        "cgroups/containers)</small></p>\n</details>\n");

  w.raw("\n<h2 id=\"timelines\">Runtime performance: per-thread timeline</h2>");
  w.raw(TIMELINE_EXPLANATION);
  w.external_link(RUNTIME_ARTICLES_URL, "our articles on making Python code faster");
  w.raw(".</p>\n</details>");
  w.raw(TIMELINE_TIPS);
  w.timeline_elements(v.timeline_elements);
  w.raw("\n</div>\n</div>\n");

  w.raw(MEMORY_EXPLANATION_START);
  w.external_link(MEMORY_ARTICLES_URL, "our articles on reducing memory use");
  w.raw(".</p>\n</details>\n<details>\n<summary>Known limitations</summary>\n<p>OpenBLAS allocations are currently "
        "omitted, since they tend to be misleading; for more details see the ");
  w.external_link(KNOWN_LIMITATIONS_URL, "known limitations");
  w.raw(".</p>\n<p>");
  w.raw(RESERVATION_LIMITATION);
  w.raw("</p>\n</details>");
  w.graph_block("peak-memory", "Normal memory graph", true);
  w.graph_block("peak-memory-reversed", "Reversed memory graph", false);
  w.raw("\n");

  w.raw(RUNTIME_EXPLANATION_START);
  w.graph_block("performance", "Combined threads flamegraph", false);
  w.graph_block("performance-reversed", "Reversed threads flamegraph", false);
  w.raw("\n");

  w.raw(closing_script());
  w.raw("</div>\n</body>\n</html>\n");
  return w.take();
}

}  // namespace kelvorine
