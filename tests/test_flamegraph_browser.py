"""The flamegraph SVG, rendered by ``kelvorine flamegraph``, checked as a document and in a real
browser: hover details, click to zoom, reset, search."""

from __future__ import annotations

import json
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

from conftest import probe_in_chromium
from kelvorine import flamegraph_cli

FIXTURE = Path(__file__).parent / "fixtures" / "flamegraph" / "sample.prof"
SVG_NS = "{http://www.w3.org/2000/svg}"
MATMUL = "/app/kernels.py:55 (matmul)"
COMPUTE = "/app/pipeline.py:20 (compute)"


def _render(tmp_path: Path, *options: str, source: Path = FIXTURE) -> Path:
    out = tmp_path / "graph.svg"
    status = flamegraph_cli.main([str(source), "-o", str(out), *options])
    assert status == 0
    return out


def _frames(svg: Path) -> dict:
    """Frame name -> (amount, <g> attributes), from the <title> of each frame."""
    root = ET.parse(svg).getroot()
    frames = {}
    for g in root.find(f".//{SVG_NS}svg[@id='frames']").findall(f"{SVG_NS}g"):
        title = g.find(f"{SVG_NS}title").text
        frames[title[: title.rfind(" (")]] = (int(g.get("data-n")), dict(g.attrib))
    return frames


def test_renders_a_well_formed_svg_with_merged_and_escaped_frames(tmp_path):
    svg = _render(tmp_path, "--title", "Peak <memory>", "--count-name", "bytes")
    frames = _frames(svg)  # parses as XML: escaping held
    assert frames["all"][0] == 14 * 1048576
    assert frames[MATMUL][0] == 7 * 1048576  # the two matmul lines merged
    assert "/app/report.py:9 (render <html> & save)" in frames
    text = svg.read_text(encoding="utf-8")
    assert ">Peak &lt;memory&gt;</text>" in text
    assert f"<title>{MATMUL} (7,340,032 bytes, 50%)</title>" in text


def test_options_reach_the_renderer(tmp_path):
    attributes = tmp_path / "attrs.tsv"
    attributes.write_text(f"{MATMUL}\tclass=\"hot\"\n", encoding="utf-8")
    svg = _render(tmp_path, "--reverse", "--inverted", "--background", "#fcfcfc", "--frame-attributes", str(attributes))
    frames = _frames(svg)
    assert frames[MATMUL][1]["data-d"] == "1"  # callee at the root
    assert frames[MATMUL][1]["class"] == "hot"
    assert 'fill="rgb(252,252,252)"' in svg.read_text(encoding="utf-8")


@pytest.mark.parametrize(
    "content, expected",
    [
        ("a;b 1\nc;d 2\nc;d many\n", 'line 3: "c;d many"'),
        ("a;b 1\nno-amount\n", "line 2"),
    ],
)
def test_bad_input_is_a_one_line_error(tmp_path, capsys, content, expected):
    source = tmp_path / "bad.prof"
    source.write_text(content, encoding="utf-8")
    status = flamegraph_cli.main([str(source), "-o", str(tmp_path / "out.svg")])
    err = capsys.readouterr().err
    assert status == 1
    assert len(err.strip().splitlines()) == 1
    assert expected in err
    assert "Traceback" not in err


def test_missing_input_and_bad_options_are_one_line_errors(tmp_path, capsys):
    assert flamegraph_cli.main([str(tmp_path / "missing.prof"), "-o", str(tmp_path / "x.svg")]) == 1
    assert "missing.prof" in capsys.readouterr().err
    assert flamegraph_cli.main([str(FIXTURE), "-o", str(tmp_path / "x.svg"), "--background", "red"]) == 1
    assert flamegraph_cli.main([str(FIXTURE)]) == 1  # no -o
    err = capsys.readouterr().err
    assert len(err.strip().splitlines()) == 2 and "Traceback" not in err


# The probes' common frame: on load, the body fills `out`, finding frames with `frame(name)` (the
# frame whose title starts with name); then `out`, or the error, is left in the root's data-probe.
PROBE_START = r"""
<script type="text/ecmascript"><![CDATA[
window.addEventListener("load", function () {
  var out = {};
  function frame(name) {
    var gs = document.getElementById("frames").children;
    for (var i = 0; i < gs.length; i++) {
      var t = gs[i].getElementsByTagName("title")[0].textContent;
      if (t.indexOf(name + " (") === 0) return gs[i];
    }
    return null;
  }
"""
PROBE_END = r"""  } catch (e) {
    out.error = String(e);
  }
  document.documentElement.setAttribute("data-probe", JSON.stringify(out));
});
]]></script>
"""


# Runs inside the SVG document once it has loaded, drives it like a user, and leaves what it saw
# in an attribute of the root element for --dump-dom.
PROBE = PROBE_START + r"""  function rect(name) { return frame(name).getElementsByTagName("rect")[0]; }
  function fire(target, type) { target.dispatchEvent(new MouseEvent(type, {bubbles: true})); }
  try {
    fire(rect(MATMUL), "mouseover");
    out.details = document.getElementById("details").textContent;
    out.widthBefore = rect(MATMUL).getAttribute("width");
    fire(rect(COMPUTE), "click");
    out.widthZoomed = rect(MATMUL).getAttribute("width");
    out.computeZoomed = rect(COMPUTE).getAttribute("width");
    out.rootClass = frame("all").getAttribute("class");
    out.siblingClass = frame("/app/pipeline.py:12 (load_data)").getAttribute("class");
    out.unzoomShown = !document.getElementById("unzoom").classList.contains("hide");
    fire(document.getElementById("unzoom"), "click");
    out.widthReset = rect(MATMUL).getAttribute("width");
    out.siblingClassReset = frame("/app/pipeline.py:12 (load_data)").getAttribute("class");
    window.prompt = function () { return "kernels\\.py"; };
    fire(document.getElementById("search"), "click");
    out.matched = document.getElementById("matched").textContent;
    out.searchFill = rect(MATMUL).getAttribute("fill");
    out.otherFill = rect("all").getAttribute("fill");
""" + PROBE_END


# A frame too narrow for any label has none until a zoom widens it; unzooming empties it again.
LABEL_PROBE = PROBE_START + r"""  function label(name) {
    var t = frame(name).getElementsByTagName("text")[0];
    return t ? t.textContent : null;
  }
  function fire(target) { target.dispatchEvent(new MouseEvent("click", {bubbles: true})); }
  try {
    out.before = label("deep_function");
    fire(frame("caller").getElementsByTagName("rect")[0]);
    out.zoomed = label("deep_function");
    out.baseline = Number(frame("deep_function").getElementsByTagName("text")[0].getAttribute("y")) -
        Number(frame("deep_function").getElementsByTagName("rect")[0].getAttribute("y"));
    fire(document.getElementById("unzoom"));
    out.reset = label("deep_function");
""" + PROBE_END


def _run_in_browser(svg: Path, tmp_path: Path, probe: str | None = None) -> dict:
    text = svg.read_text(encoding="utf-8")
    if probe is None:
        probe = PROBE.replace("MATMUL", json.dumps(MATMUL)).replace("COMPUTE", json.dumps(COMPUTE))
    end = text.rstrip().rfind("</svg>")
    probed = tmp_path / "probed.svg"
    probed.write_text(text[:end] + probe + text[end:], encoding="utf-8")
    return probe_in_chromium(probed, tmp_path)


def test_hover_zoom_reset_and_search_work_in_a_browser(tmp_path):
    seen = _run_in_browser(_render(tmp_path), tmp_path)
    assert "error" not in seen, seen
    assert seen["details"] == f"{MATMUL} (7,340,032 samples, 50%)"
    assert seen["widthBefore"] == "50%"
    # Zoomed into compute (9 of 14 MiB): compute fills the width, matmul gets 7/9 of it.
    assert float(seen["computeZoomed"].rstrip("%")) == pytest.approx(100)
    assert float(seen["widthZoomed"].rstrip("%")) == pytest.approx(700 / 9)
    assert seen["rootClass"] == "parent"
    assert seen["siblingClass"] == "hide"
    assert seen["unzoomShown"]
    assert float(seen["widthReset"].rstrip("%")) == pytest.approx(50)
    assert seen["siblingClassReset"] in ("", None)
    assert seen["matched"] == "Matched: 64.29%"  # matmul + reduce = 9 of 14
    assert seen["searchFill"] == "rgb(230,0,230)"
    assert seen["otherFill"] != "rgb(230,0,230)"


def test_a_zoom_gives_a_narrow_frame_its_label(tmp_path):
    source = tmp_path / "narrow.prof"
    source.write_text("main;caller;deep_function 1\nmain;other 9999\n", encoding="utf-8")
    svg = _render(tmp_path, source=source)
    assert "deep_function</text>" not in svg.read_text(encoding="utf-8")
    seen = _run_in_browser(svg, tmp_path, LABEL_PROBE)
    assert "error" not in seen, seen
    assert seen["before"] is None
    assert seen["zoomed"] == "deep_function"
    assert seen["baseline"] == pytest.approx(11.7)  # where the renderer puts a label: 15 / 2 + 12 * 0.35
    assert seen["reset"] == ""
