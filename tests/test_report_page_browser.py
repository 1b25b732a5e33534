"""The report page (index.html) as written by the page writer, checked as files and in headless
Chromium with the network off: every linked picture loads, the slider zooms the timelines, the
full-screen and open buttons work, only the first memory graph is open, and nothing but the version
check tries to leave the page, which fails quietly and could only ever show text.

The report directory comes from `kelvorine_report_fixture` (tests/drivers/report_page_fixture.cpp), a
small program built with the native tests (scripts/test.sh builds them before running pytest) that
writes the page and real renderings of the time axis, two thread timelines, a native-thread chart and
four flamegraphs.
"""

from __future__ import annotations

import json
import os
import re
import xml.etree.ElementTree as ET
from html.parser import HTMLParser
from pathlib import Path

import pytest

from conftest import probe_in_chromium, run_process

REPOSITORY = Path(__file__).resolve().parent.parent
VERSION_CHECK_URL = "https://pypi.org/pypi/kelvorine/json"
# The network is off: every connection goes to a proxy that is not there, and no name resolves.
NETWORK_OFF = ("--proxy-server=http://127.0.0.1:9", "--host-resolver-rules=MAP * ~NOTFOUND")


def _fixture_program() -> Path:
    program = REPOSITORY / "build" / "native-tests" / "kelvorine_report_fixture"
    if not program.is_file():
        pytest.fail(f"{program} is missing: build it with the native tests "
                    "(cmake --build build/native-tests --target kelvorine_native_tests)")
    return program


@pytest.fixture(scope="module")
def report(tmp_path_factory) -> Path:
    directory = tmp_path_factory.mktemp("report")
    result = run_process([str(_fixture_program()), str(directory)], env=os.environ)
    assert result.returncode == 0, result.stderr
    return directory


class _Links(HTMLParser):
    """The report files a page refers to: object data, image sources, relative link targets (not
    the page's own anchors)."""

    def __init__(self) -> None:
        super().__init__()
        self.files: list[str] = []

    def handle_starttag(self, tag, attrs):
        attributes = dict(attrs)
        value = {"object": attributes.get("data"), "img": attributes.get("src"), "a": attributes.get("href")}.get(tag)
        if value and not re.match(r"[a-z]+:", value) and not value.startswith("#"):
            self.files.append(value)


def test_every_linked_file_exists_and_every_svg_is_well_formed(report):
    links = _Links()
    links.feed((report / "index.html").read_text(encoding="utf-8"))
    assert sorted(set(links.files)) == [
        "peak-memory-reversed.svg",
        "peak-memory.svg",
        "performance-reversed.svg",
        "performance.svg",
        "performance/nativethreads-1.svg",
        "performance/thread-1.svg",
        "performance/thread-2.svg",
        "performance/timeline_axis.svg",
    ]
    for name in links.files:
        root = ET.parse(report / name).getroot()  # raises on a document that is not well-formed
        assert root.tag == "{http://www.w3.org/2000/svg}svg", name
    data = json.loads((report / "performance" / "nativethreads-1.json").read_text(encoding="utf-8"))
    assert list(data) == ["max_threads", "status_counts", "num_samples", "shared_library"]
    assert list(data["status_counts"]) == ["Running", "Waiting", "Uninterruptible", "Other"]
    assert data["status_counts"]["Uninterruptible"] is None
    assert data["shared_library"] == "libopenblas.so.0"


# Appended to a copy of the page: once everything has loaded it drives the page like a user and
# leaves what it saw in an attribute of the root element for --dump-dom.
PROBE = r"""
<script>
var probeErrors = [];
window.addEventListener("error", function (e) { probeErrors.push(String(e.message)); });
window.addEventListener("unhandledrejection", function (e) { probeErrors.push("unhandled: " + String(e.reason)); });
function pause(ms) { return new Promise(function (resolve) { setTimeout(resolve, ms || 50); }); }
function all(selector) { return Array.prototype.slice.call(document.querySelectorAll(selector)); }

function drag(handle, toFraction) {
  var slider = document.getElementById("timelineSlider").getBoundingClientRect();
  var box = handle.getBoundingClientRect();
  function at(x) {
    return {bubbles: true, cancelable: true, pointerId: 1, isPrimary: true, pointerType: "mouse", button: 0,
            buttons: 1, clientX: x, clientY: box.top + box.height / 2};
  }
  var x = slider.left + slider.width * toFraction;
  handle.dispatchEvent(new PointerEvent("pointerdown", at(box.left + box.width / 2)));
  handle.dispatchEvent(new PointerEvent("pointermove", at(x)));
  handle.dispatchEvent(new PointerEvent("pointerup", at(x)));
}
function range() {
  return [document.getElementById("timelineStartPercentage").value,
          document.getElementById("timelineEndPercentage").value].join("-");
}

async function probe() {
  var out = {};
  // Which graph blocks are open as loaded; then open them all, so every picture is shown.
  out.blocks = all("details").filter(function (d) { return d.querySelector("object"); })
    .map(function (d) { return d.querySelector("object").id + (d.open ? " open" : ""); });
  all("details").forEach(function (d) { d.open = true; });
  // Wait for every picture to load, up to 20 s on a loaded machine.
  function allLoaded() {
    return all("object").every(function (o) {
      return o.contentDocument && o.contentDocument.documentElement.localName === "svg";
    }) && all("img").every(function (img) { return img.complete && img.naturalWidth > 0; });
  }
  for (var waited = 0; !allLoaded() && waited < 20000; waited += 100) await pause(100);
  await pause(100);
  out.objects = all("object").map(function (o) {
    var doc = o.contentDocument;
    return o.getAttribute("data") + (doc && doc.documentElement.localName === "svg" ? " loaded" : " missing");
  });
  out.images = all("img").map(function (img) {
    return img.getAttribute("src") + (img.complete && img.naturalWidth > 0 ? " loaded" : " missing");
  });

  // The slider: drag both handles, then check the view and the headlines.
  var handles = all("#timelineSlider .slider-handle");
  drag(handles[0], 0.25);
  drag(handles[1], 0.75);
  out.range = range();
  var view = document.getElementById("timelineView");
  var clip = view.parentElement.getBoundingClientRect();
  var shown = view.getBoundingClientRect();
  out.viewStyle = view.style.width + " " + view.style.left;
  out.viewScale = shown.width / clip.width;
  out.viewOffset = (shown.left - clip.left) / clip.width;
  out.timelineScale = document.querySelector(".svg-container").getBoundingClientRect().width / clip.width;
  out.headlineOffsets = all(".timeline-headline").map(function (h) {
    return Math.round(h.getBoundingClientRect().left - clip.left);
  });
  handles[0].dispatchEvent(new KeyboardEvent("keydown", {key: "ArrowRight", bubbles: true}));
  out.afterKey = range();
  drag(handles[0], 0.9);
  out.afterCrossing = range();
  var track = document.getElementById("timelineSlider");
  var box = track.getBoundingClientRect();
  track.dispatchEvent(new PointerEvent("pointerdown", {bubbles: true, cancelable: true, pointerId: 2, button: 0,
    buttons: 1, clientX: box.left + box.width * 0.05, clientY: box.top + box.height / 2}));
  track.dispatchEvent(new PointerEvent("pointerup", {bubbles: true, pointerId: 2, button: 0}));
  out.afterTrackPress = range();

  // Full screen, first as the browser answers it (no user gesture here: refused), then recorded.
  var buttons = all("button").filter(function (b) { return b.textContent === "Full screen"; });
  var memory = document.getElementById("peak-memory-svg");
  buttons[0].click();
  out.heightDuringRequest = memory.style.height;
  // The browser refuses asynchronously, later on a loaded machine: wait for the refusal, up to 10 s.
  for (var waited = 0; memory.style.height !== "" && waited < 10000; waited += 50) await pause();
  out.heightAfterRequest = memory.style.height;
  var requests = [];
  Element.prototype.requestFullscreen = function () {
    requests.push(this.id + " " + this.style.height);
    return Promise.resolve();
  };
  buttons.forEach(function (b) { b.click(); });
  await pause();
  out.fullScreenRequests = requests;
  out.heightsAfter = all("object[id]").map(function (o) { return o.style.height; }).join(",");

  // The open buttons: a new window on the same file the block shows.
  out.openLinks = all("a.button").map(function (a) {
    var object = a.parentElement.parentElement.querySelector("object");
    return (a.href === object.data ? "same file" : a.href + " vs " + object.data) + " " + a.target + " " + a.rel;
  });

  // The version check: offline it left nothing; an answer is shown as text, with our own link.
  var span = document.getElementById("latestKelvorineVersion");
  out.versionOffline = span.innerHTML;
  var asked = [];
  function answer(version) {
    window.fetch = function (url) {
      asked.push(String(url));
      return Promise.resolve({ok: true, json: function () { return Promise.resolve({info: {version: version}}); }});
    };
  }
  answer('<img src="x" onerror="window.injected = true">9.9');
  checkLatestVersion();
  await pause(200);
  out.versionText = span.textContent;
  out.versionElements = all("#latestKelvorineVersion *").map(function (e) { return e.localName; });
  out.versionLink = span.querySelector("a") ? span.querySelector("a").href : null;
  out.injected = window.injected === true;
  span.textContent = "";
  answer(document.getElementById("kelvorineVersion").textContent);
  checkLatestVersion();
  await pause(200);
  out.versionWhenCurrent = span.textContent;
  out.asked = asked;
  out.errors = probeErrors;
  return out;
}

window.addEventListener("load", function () {
  setTimeout(function () {
    probe().catch(function (e) { return {error: String(e && e.stack || e)}; }).then(function (out) {
      document.documentElement.setAttribute("data-probe", JSON.stringify(out));
    });
  }, 300);
});
</script>
"""


def _run_in_browser(report: Path, tmp_path: Path) -> tuple[dict, list]:
    page = (report / "index.html").read_text(encoding="utf-8")
    probed = report / "probed.html"
    end = page.rfind("</body>")
    probed.write_text(page[:end] + PROBE + page[end:], encoding="utf-8")
    net_log = tmp_path / "net-log.json"
    seen = probe_in_chromium(
        probed,
        tmp_path,
        *NETWORK_OFF,
        # The net log records every request that was tried all the same.
        f"--log-net-log={net_log}",
        # Lets the probe look into the embedded SVG documents (file: pages are opaque origins).
        "--allow-file-access-from-files",
        "--window-size=1300,900",
        budget_ms=40000,
    )
    return seen, _page_requests(net_log)


def _page_requests(net_log: Path) -> list:
    """URLs of the network requests that the page (a file: document) started."""
    log = json.loads(net_log.read_text(encoding="utf-8"))
    start_job = log["constants"]["logEventTypes"]["URL_REQUEST_START_JOB"]
    urls = []
    for event in log["events"]:
        params = event.get("params") or {}
        if event["type"] == start_job and "url" in params and str(params.get("initiator", "")).startswith(("file:", "null")):
            urls.append(params["url"])
    return urls


def test_the_page_works_offline_in_a_browser(report, tmp_path):
    seen, requests = _run_in_browser(report, tmp_path)
    assert "error" not in seen, seen
    assert seen["errors"] == []

    assert seen["blocks"] == [
        "peak-memory-svg open",
        "peak-memory-reversed-svg",
        "performance-svg",
        "performance-reversed-svg",
    ]
    assert all(o.endswith(" loaded") for o in seen["objects"]), seen["objects"]
    assert len(seen["objects"]) == 7  # the axis, two thread timelines, four flamegraphs
    assert seen["images"] == ["performance/nativethreads-1.svg loaded"]

    # Zoomed to 25-75 %: the view is twice as wide and starts half a width to the left, while the
    # headlines stay where they were (10 px margin inside the visible part).
    assert seen["range"] == "25-75"
    assert seen["viewStyle"] == "200% -50%"
    assert seen["viewScale"] == pytest.approx(2, abs=0.01)
    assert seen["viewOffset"] == pytest.approx(-0.5, abs=0.01)
    assert seen["timelineScale"] == pytest.approx(2, abs=0.01)
    assert set(seen["headlineOffsets"]) == {10}
    assert seen["afterKey"] == "26-75"
    assert seen["afterCrossing"] == "74-75"  # a handle stops 1 % before the other
    assert seen["afterTrackPress"] == "5-75"  # a press on the track moves the nearer handle there

    assert seen["heightDuringRequest"] == "100%"
    assert seen["heightAfterRequest"] == ""
    assert seen["fullScreenRequests"] == [
        "peak-memory-svg 100%",
        "peak-memory-reversed-svg 100%",
        "performance-svg 100%",
        "performance-reversed-svg 100%",
    ]
    assert seen["heightsAfter"] == ",,,"
    assert seen["openLinks"] == ["same file _blank noopener noreferrer"] * 4

    assert seen["versionOffline"] == ""
    assert seen["versionText"] == '(Out-of-date; latest version is <img src="x" onerror="window.injected = true">9.9)'
    assert seen["versionElements"] == ["a"]
    assert seen["versionLink"] == "https://kelvorine.dev/docs/release-notes/"
    assert not seen["injected"]
    assert seen["versionWhenCurrent"] == ""
    assert seen["asked"] == [VERSION_CHECK_URL, VERSION_CHECK_URL]

    # Nothing but the version check tried the network (and it failed: the network is off). Its
    # request being in the log shows that the log does record what the page asks for.
    assert VERSION_CHECK_URL in requests
    assert set(requests) == {VERSION_CHECK_URL}, requests


# A real profiled run: the main thread holds 48 MiB allocated in one known function at the peak
# while a second thread works, so the report has two thread timelines.
REAL_PROGRAM = """
import threading, time

def allocate_peak():
    return bytearray(48 * 1024 * 1024)

def spin(until):
    while time.monotonic() < until:
        sum(range(1000))

worker = threading.Thread(target=spin, args=(time.monotonic() + 0.6,))
worker.start()
held = allocate_peak()
spin(time.monotonic() + 0.6)
worker.join()
del held
"""

# Runs inside the peak-memory SVG: hovers the known allocating function's frame, then zooms into it.
GRAPH_PROBE = r"""
<script type="text/ecmascript"><![CDATA[
window.addEventListener("load", function () {
  var out = {};
  try {
    var frames = Array.prototype.slice.call(document.getElementById("frames").children);
    var frame = frames.filter(function (g) {
      return g.getElementsByTagName("title")[0].textContent.indexOf("(allocate_peak)") >= 0;
    })[0];
    var rect = frame.getElementsByTagName("rect")[0];
    rect.dispatchEvent(new MouseEvent("mouseover", {bubbles: true}));
    out.details = document.getElementById("details").textContent;
    out.widthBefore = rect.getAttribute("width");
    rect.dispatchEvent(new MouseEvent("click", {bubbles: true}));
    out.widthZoomed = rect.getAttribute("width");
    out.unzoomShown = !document.getElementById("unzoom").classList.contains("hide");
  } catch (e) {
    out.error = String(e);
  }
  document.documentElement.setAttribute("data-probe", JSON.stringify(out));
});
]]></script>
"""


@pytest.fixture(scope="module")
def real_report(tmp_path_factory) -> Path:
    from conftest import clean_environment, kelvorine_command

    base = tmp_path_factory.mktemp("real")
    (base / "tmp").mkdir()
    program = base / "prog.py"
    program.write_text(REAL_PROGRAM, encoding="utf-8")
    out = base / "out"
    result = run_process([*kelvorine_command(), "run", "-o", str(out), str(program)],
                         env=clean_environment(base / "tmp"), cwd=base)
    assert result.returncode == 0, result.stderr
    assert (out / "index.html").is_file(), result.stderr
    return out


def _probe_svg(svg: Path, tmp_path: Path) -> dict:
    text = svg.read_text(encoding="utf-8")
    end = text.rstrip().rfind("</svg>")
    probed = tmp_path / "probed.svg"
    probed.write_text(text[:end] + GRAPH_PROBE + text[end:], encoding="utf-8")
    return probe_in_chromium(probed, tmp_path, *NETWORK_OFF)


def test_a_real_runs_page_works_offline_in_a_browser(real_report, tmp_path):
    seen, requests = _run_in_browser(real_report, tmp_path)
    assert "error" not in seen, seen
    assert seen["errors"] == []
    assert seen["blocks"] == ["peak-memory-svg open", "peak-memory-reversed-svg", "performance-svg",
                              "performance-reversed-svg"]
    # The axis, the four flamegraphs and at least the two threads' timelines, every one loaded.
    assert len(seen["objects"]) >= 7, seen["objects"]
    assert all(o.endswith(" loaded") for o in seen["objects"]), seen["objects"]
    assert all(i.endswith(" loaded") for i in seen["images"]), seen["images"]
    assert seen["range"] == "25-75"
    assert seen["viewStyle"] == "200% -50%"
    assert seen["timelineScale"] == pytest.approx(2, abs=0.01)
    assert len(seen["fullScreenRequests"]) == 4
    assert seen["openLinks"] == ["same file _blank noopener noreferrer"] * 4
    assert set(requests) <= {VERSION_CHECK_URL}, requests


def test_a_real_runs_peak_memory_graph_shows_the_allocating_function(real_report, tmp_path):
    # The share the graph should give: the function's bytes over all bytes of the folded text.
    lines = (real_report / "peak-memory.prof").read_text(encoding="utf-8").splitlines()
    amounts = [(line, int(line.rsplit(" ", 1)[1])) for line in lines]
    total = sum(amount for _, amount in amounts)
    mine = sum(amount for line, amount in amounts if "(allocate_peak)" in line)
    assert mine >= 48 * 1024 * 1024
    seen = _probe_svg(real_report / "peak-memory.svg", tmp_path)
    assert "error" not in seen, seen
    share = float(re.search(r", ([0-9.]+)%\)$", seen["details"]).group(1))
    assert share == pytest.approx(100 * mine / total, abs=0.01)
    assert "(allocate_peak)" in seen["details"] and " MiB, " in seen["details"]
    assert float(seen["widthBefore"].rstrip("%")) == pytest.approx(100 * mine / total, abs=0.01)
    assert float(seen["widthZoomed"].rstrip("%")) == pytest.approx(100)
    assert seen["unzoomShown"]
