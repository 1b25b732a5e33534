"""The report of a profiled Dask cluster: each worker's full report in a directory of its own, and
the cluster page ``index.html`` beside them.

The page lists the workers (address, peak memory, shares of samples on a CPU and waiting, number of
samples, all read from each worker's ``.prof`` files) and shows two merged flamegraphs: the sum of
each worker's call stacks at its own peak (``peak-memory.prof``), and the runtime of all workers
together (``performance.prof``). The graphs are drawn by the reports' own renderer; the page takes
its style from the workers' pages and loads nothing from the network. The merged stacks are also
written as ``.prof`` files (so ``kelvorine diff`` compares two cluster reports), as a
speedscope file and as a pprof profile.

Everything is written owner-only: directories 0700, files 0600, never through a link.
"""

from __future__ import annotations

import gzip
import html
import json
import os
import re
import tempfile
import time
from collections import defaultdict
from dataclasses import dataclass, field
from typing import Dict, List, Optional

from kelvorine.folded_stacks import (
    CPU_FRAME,
    MEMORY_PROF,
    RUNTIME_PROF,
    STATUS_FRAMES,
    WAITING_FRAMES,
    Stacks,
    parse_folded,
)

MIB = 1024 * 1024
SPEEDSCOPE_FILE = "profile.speedscope.json"
PPROF_FILE = "profile.pb.gz"
SAMPLING_INTERVAL_NS = 47_000_000
# The files of the cluster's own directory: a worker's directory never takes one of these names.
CLUSTER_FILES = (
    "index.html",
    MEMORY_PROF,
    RUNTIME_PROF,
    "peak-memory.svg",
    "peak-memory-reversed.svg",
    "performance.svg",
    "performance-reversed.svg",
    SPEEDSCOPE_FILE,
    PPROF_FILE,
)

MEMORY_TITLE = "Sum of each worker's peak"
RUNTIME_TITLE = "Runtime of all workers"
GRAPH_SUBTITLE = "\u27f2 Left/right order has no semantic meaning in this graph \u27f2"

_UNSAFE = re.compile(r"[^A-Za-z0-9._-]+")
_NAME_LENGTH = 100


@dataclass
class WorkerReport:
    """One worker's report as the cluster page shows it."""

    name: str
    address: str
    directory: str  # below the cluster's directory
    peak_bytes: int
    cpu_samples: int = 0
    waiting_samples: int = 0
    samples: int = 0
    memory: Stacks = field(default_factory=dict, repr=False)
    runtime: Stacks = field(default_factory=dict, repr=False)


def safe_directory_name(name: str, taken: set) -> str:
    """A directory name for worker `name`: one path component of letters, digits, ".", "_" and
    "-", not starting with a dot, not one of `taken` (which it joins)."""
    readable = _UNSAFE.sub("_", str(name)).lstrip(".")[:_NAME_LENGTH] or "worker"
    candidate, number = readable, 1
    while candidate in taken or candidate.lower() in taken:
        number += 1
        candidate = f"{readable}-{number}"
    taken.add(candidate)
    return candidate


def merge(stacks: List[Stacks]) -> Stacks:
    merged: Stacks = defaultdict(int)
    for one in stacks:
        for frames, amount in one.items():
            merged[frames] += amount
    return dict(merged)


def folded_text(stacks: Stacks) -> str:
    return "\n".join(f"{frames} {amount}" for frames, amount in sorted(stacks.items()))


# --- Writing owner-only ------------------------------------------------------------------------


def _make_directory(path: str) -> None:
    """Creates `path` (0700) or takes the directory there; a link or a file there is an error."""
    try:
        os.mkdir(path, 0o700)
    except FileExistsError:
        if os.path.islink(path) or not os.path.isdir(path):
            raise NotADirectoryError(f"{path} exists and is not a directory") from None
    os.chmod(path, 0o700)


def _write_file(path: str, data: bytes) -> None:
    flags = os.O_WRONLY | os.O_CREAT | os.O_TRUNC | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_CLOEXEC", 0)
    fd = os.open(path, flags, 0o600)
    try:
        os.fchmod(fd, 0o600)
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
    finally:
        os.close(fd)


def _safe_relative_path(relative: str) -> Optional[List[str]]:
    """The components of a report file's relative path, or None for one that would leave its
    directory (absolute, "..", empty or hidden components)."""
    parts = relative.replace("\\", "/").split("/")
    if not parts or any(not part or part in (".", "..") or part.startswith(".") for part in parts):
        return None
    return parts


def _write_worker_files(directory: str, files: dict) -> None:
    _make_directory(directory)
    for relative, data in sorted(files.items()):
        parts = _safe_relative_path(str(relative))
        if parts is None or not isinstance(data, (bytes, bytearray)):
            continue
        place = directory
        for part in parts[:-1]:
            place = os.path.join(place, part)
            _make_directory(place)
        _write_file(os.path.join(place, parts[-1]), bytes(data))


# --- Reading a worker's report --------------------------------------------------------------


def _text(files: dict, name: str) -> str:
    data = files.get(name)
    return data.decode("utf-8", "replace") if isinstance(data, (bytes, bytearray)) else ""


def worker_report(name: str, address: str, directory: str, files: dict, peak_kib: Optional[int]) -> WorkerReport:
    memory = parse_folded(_text(files, MEMORY_PROF))
    runtime = parse_folded(_text(files, RUNTIME_PROF))
    peak = peak_kib * 1024 if peak_kib is not None else sum(memory.values())
    report = WorkerReport(name, address, directory, peak, memory=memory, runtime=runtime)
    for frames, count in runtime.items():
        status = frames.rpartition(";")[2]
        report.samples += count
        if status == CPU_FRAME:
            report.cpu_samples += count
        elif status in WAITING_FRAMES:
            report.waiting_samples += count
    return report


_STYLE = re.compile(r"<style>(.*?)</style>", re.S)
_HEAD_SCRIPT = re.compile(r"<head>.*?<script>(.*?)</script>.*?</head>", re.S)

_FALLBACK_STYLE = """
body { font-family: sans-serif; font-size: 18px; line-height: 1.4; margin: 0; color: #0a0a0a; background: #fefefe; }
summary { text-decoration: underline; }
details { cursor: pointer; }
.grid-container { max-width: 90rem; margin: 0 auto; padding: 0 1rem; }
code { font-family: monospace; background: #e6e6e6; padding: 0.1rem 0.3rem; }
.text-center { text-align: center; }
.button { display: inline-block; padding: 0.6em 1em; border-radius: 3px; background: #1779ba; color: #fefefe;
  text-decoration: none; border: 0; cursor: pointer; }
"""
_FALLBACK_SCRIPT = """
function fullScreen(id) {
  var elem = document.querySelector(id);
  if (elem && elem.requestFullscreen) elem.requestFullscreen();
}
"""
_CLUSTER_STYLE = """
table.workers { border-collapse: collapse; margin: 1rem 0; }
table.workers th, table.workers td { border: 1px solid #cacaca; padding: 0.3rem 0.6rem; text-align: left; }
table.workers td.number { text-align: right; }
ul.problems li { color: #8a2020; }
"""


def _page_assets(pages: List[str]) -> tuple:
    """The report page's style sheet and head script, as the workers' pages carry them (the
    cluster page looks like a report), or small stand-ins without a worker page."""
    for page in pages:
        style, script = _STYLE.search(page), _HEAD_SCRIPT.search(page)
        if style and script and "</" not in style.group(1) and "</script" not in script.group(1):
            return style.group(1), script.group(1)
    return _FALLBACK_STYLE, _FALLBACK_SCRIPT


# --- Graphs and exports ---------------------------------------------------------------------


def _render(prof_path: str, svg_path: str, title: str, count_name: str, reversed_: bool) -> Optional[str]:
    """Draws the folded stacks of `prof_path` as the reports draw theirs; the error, or None."""
    from kelvorine import flamegraph_cli

    options = [
        f"title={title}" + (", Reversed" if reversed_ else ""),
        f"subtitle={GRAPH_SUBTITLE}",
        f"count_name={count_name}",
        "font_type=monospace",
        "font_size=16",
        "frame_height=22",
        "min_width=0.2",
        "inverted=1",
        "pretty=1",
        "color_diffusion=1",
    ]
    if count_name == "MiB":
        options.append(f"count_divisor={MIB}")
    if reversed_:
        options.append("reverse=1")
    try:
        return flamegraph_cli._render(prof_path, svg_path, "\n".join(options) + "\n")
    except (OSError, AttributeError) as error:
        return f"cannot load the Kelvorine native library: {error}"


_FRAME_LABEL = re.compile(r"^(?P<file>.*):(?P<line>\d+) \((?P<function>.*)\)$")
TOOLTIP_SEPARATOR = "\u2063"  # the renderer's: a frame's label, then its tooltip's longer name


def short_label(label: str, search_path: List[str]) -> str:
    """A frame label "file:line (function)" whose file lies below an entry of `search_path`
    (a Python sys.path), as "short label" + TOOLTIP_SEPARATOR + `label`; other labels as they are."""
    match = _FRAME_LABEL.match(label)
    if not match:
        return label
    file = match["file"]
    below = [entry.rstrip("/") for entry in search_path if entry.rstrip("/") and file.startswith(entry.rstrip("/") + "/")]
    if not below:
        return label
    short = file[len(max(below, key=len)) + 1:]
    return f"{short}:{match['line']} ({match['function']}){TOOLTIP_SEPARATOR}{label}"


def short_labels(stacks: Stacks, search_path: List[str]) -> Stacks:
    return {";".join(short_label(frame, search_path) for frame in folded.split(";")): amount
            for folded, amount in stacks.items()}




def speedscope_document(memory: Stacks, runtime: Stacks, name: str) -> dict:
    """The merged stacks in speedscope's file format: the runtime samples (thread status as the
    innermost frame) and the summed peak memory in bytes, one sampled profile each."""
    frames: List[dict] = []
    index: Dict[str, int] = {}

    def frame_of(label: str) -> int:
        if label not in index:
            match = _FRAME_LABEL.match(label)
            entry = {"name": label}
            if match:
                entry = {"name": match["function"], "file": match["file"], "line": int(match["line"])}
            index[label] = len(frames)
            frames.append(entry)
        return index[label]

    def sampled(title: str, unit: str, stacks: Stacks) -> dict:
        samples, weights = [], []
        for folded, amount in sorted(stacks.items()):
            samples.append([frame_of(label) for label in folded.split(";")])
            weights.append(amount)
        total = sum(weights)
        return {"type": "sampled", "name": title, "unit": unit, "startValue": 0, "endValue": total,
                "samples": samples, "weights": weights}

    profiles = [sampled(f"{RUNTIME_TITLE} (samples)", "none", runtime), sampled(f"{MEMORY_TITLE} (bytes)", "bytes", memory)]
    return {
        "$schema": "https://www.speedscope.app/file-format-schema.json",
        "shared": {"frames": frames},
        "profiles": profiles,
        "name": name,
        "activeProfileIndex": 0,
        "exporter": "kelvorine",
    }


class _Protobuf:
    """Just enough of protobuf's wire format for pprof's Profile message."""

    def __init__(self) -> None:
        self.out = bytearray()

    def _varint(self, value: int) -> None:
        value &= (1 << 64) - 1  # negative int64 values as their two's complement
        while True:
            byte = value & 0x7F
            value >>= 7
            if value:
                self.out.append(byte | 0x80)
            else:
                self.out.append(byte)
                return

    def number(self, field_number: int, value: int) -> "_Protobuf":
        if value:
            self._varint(field_number << 3)
            self._varint(value)
        return self

    def data(self, field_number: int, value: bytes) -> "_Protobuf":
        self._varint(field_number << 3 | 2)
        self._varint(len(value))
        self.out += value
        return self

    def packed(self, field_number: int, values: List[int]) -> "_Protobuf":
        inner = _Protobuf()
        for value in values:
            inner._varint(value)
        return self.data(field_number, bytes(inner.out))


def pprof_profile(memory: Stacks, runtime: Stacks, started: float, finished: float) -> bytes:
    """The merged stacks as pprof's Profile message (uncompressed): sample types cpu and wait
    (samples; the thread status frame decides which, and is left out) and space (bytes at the
    workers' peaks), one location a frame, one function a (function, file) pair."""
    strings: Dict[str, int] = {"": 0}
    functions: Dict[tuple, int] = {}
    locations: Dict[str, int] = {}
    function_messages: List[bytes] = []
    location_messages: List[bytes] = []

    def string(text: str) -> int:
        return strings.setdefault(text, len(strings))

    def location(label: str) -> int:
        if label in locations:
            return locations[label]
        match = _FRAME_LABEL.match(label)
        name, file, line = (match["function"], match["file"], int(match["line"])) if match else (label, "", 0)
        key = (name, file)
        if key not in functions:
            functions[key] = len(functions) + 1
            # pprof reads "<module>" as C++ template arguments: the shown name avoids them.
            shown = name.replace("<", "\u2039").replace(">", "\u203a")
            function_messages.append(bytes(
                _Protobuf().number(1, functions[key]).number(2, string(shown)).number(3, string(name))
                .number(4, string(file)).out))
        locations[label] = len(locations) + 1
        line_message = _Protobuf().number(1, functions[key]).number(2, line).out
        location_messages.append(bytes(_Protobuf().number(1, locations[label]).data(4, bytes(line_message)).out))
        return locations[label]

    samples: List[bytes] = []

    def sample(frames: List[str], values: List[int]) -> None:
        ids = [location(label) for label in reversed(frames)]  # innermost first, as pprof reads it
        samples.append(bytes(_Protobuf().packed(1, ids).packed(2, values).out))

    for folded, count in sorted(runtime.items()):
        frames = folded.split(";")
        status = frames[-1]
        if status in STATUS_FRAMES:
            frames = frames[:-1]
        sample(frames, [count, 0, 0] if status == CPU_FRAME else [0, count, 0])
    for folded, amount in sorted(memory.items()):
        sample(folded.split(";"), [0, 0, amount])

    profile = _Protobuf()
    for kind, unit in (("cpu", "samples"), ("wait", "samples"), ("space", "bytes")):
        profile.data(1, bytes(_Protobuf().number(1, string(kind)).number(2, string(unit)).out))
    for message in samples:
        profile.data(2, message)
    for message in location_messages:
        profile.data(4, message)
    for message in function_messages:
        profile.data(5, message)
    period_type = bytes(_Protobuf().number(1, string("cpu")).number(2, string("nanoseconds")).out)
    for text in list(strings):  # every string is known by now
        profile.data(6, text.encode("utf-8"))
    profile.number(9, int(started * 1e9)).number(10, max(0, int((finished - started) * 1e9)))
    profile.data(11, period_type).number(12, SAMPLING_INTERVAL_NS)
    return bytes(profile.out)


# --- The page -------------------------------------------------------------------------------


def _e(value) -> str:
    return html.escape(str(value), quote=True)


def _share(part: int, whole: int) -> str:
    return f"{100.0 * part / whole:.1f}%" if whole else "-"


def _graph_block(name: str, title: str, opened: bool) -> str:
    return (
        f"<details{' open' if opened else ''}>\n<summary><b>{_e(title)}</b></summary>\n"
        f'<p class="text-center"><button type="button" class="button" onclick="fullScreen(\'#{name}-svg\')">'
        f'Full screen</button> · <a class="button" href="{name}.svg" target="_blank" rel="noopener noreferrer">'
        f"Open in new window</a></p>\n"
        f'<object id="{name}-svg" data="{name}.svg" type="image/svg+xml" width="100%"></object>\n'
        "<br><br><br>\n</details>\n"
    )


_CSP = (
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src 'self' file:; "
    "object-src 'self' file:; frame-src 'self' file:; base-uri 'none'; form-action 'none'"
)


def _timestamp(seconds: float) -> str:
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))


def cluster_page(
    workers: List[WorkerReport],
    problems: List[str],
    style: str,
    script: str,
    scheduler: Optional[str],
    started: float,
    finished: float,
    render_errors: List[str],
) -> str:
    memory_total = sum(w.peak_bytes for w in workers)
    rows = []
    for w in workers:
        rows.append(
            f'<tr><td><a href="{_e(w.directory)}/index.html">{_e(w.name)}</a></td><td><code>{_e(w.address)}</code></td>'
            f'<td class="number">{w.peak_bytes / MIB:.1f} MiB</td><td class="number">{_share(w.cpu_samples, w.samples)}</td>'
            f'<td class="number">{_share(w.waiting_samples, w.samples)}</td><td class="number">{w.samples}</td></tr>'
        )
    if not rows:
        rows.append('<tr><td colspan="6">No worker sent a report.</td></tr>')
    problem_list = ""
    if problems:
        items = "\n".join(f"<li>{_e(line)}</li>" for line in problems)
        problem_list = f'<h3>Workers without a report</h3>\n<ul class="problems">\n{items}\n</ul>\n'
    errors = ""
    if render_errors:
        errors = "".join(f"<p><b>The graph could not be drawn:</b> {_e(line)}</p>\n" for line in render_errors)
    return f"""<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta http-equiv="Content-Security-Policy" content="{_e(_CSP)}">
<title>Kelvorine Cluster Profiling Report ({_e(_timestamp(finished))})</title>
<style>{style}{_CLUSTER_STYLE}</style>
<script>{script}</script>
</head>
<body>
<div class="grid-container">
<h1>Kelvorine Cluster Profiling: Dask workers</h1>
<p>Scheduler: <code>{_e(scheduler or "unknown")}</code><br>
Profiled from {_e(_timestamp(started))} to {_e(_timestamp(finished))}; {len(workers)} worker report(s).</p>

<h2 id="workers">Workers</h2>
<p>Each worker's name opens its own full report (timelines, graphs, exports). Peak memory is the
worker's own peak; CPU and waiting are shares of its samples (~47 ms each, every thread of the
worker's processes).</p>
<table class="workers">
<tr><th>Worker</th><th>Address</th><th>Peak memory</th><th>CPU</th><th>Waiting</th><th>Samples</th></tr>
{chr(10).join(rows)}
</table>
{problem_list}
<h2 id="memory">Memory: {_e(MEMORY_TITLE)} ({memory_total / MIB:.1f} MiB)</h2>
<details>
<summary>What information does this graph provide?</summary>
<p>The call stacks that held memory at each worker's own peak, added up over all workers. Workers
reach their peaks at different moments, so the total is at most what the cluster held at once:
it shows where each worker's memory went at its worst. Wider and redder bars hold more memory; the
order from left to right carries no meaning. The reversed graph starts from the functions that
allocated the memory.</p>
</details>
{errors}{_graph_block("peak-memory", f"{MEMORY_TITLE}: normal memory graph", True)}{_graph_block("peak-memory-reversed", f"{MEMORY_TITLE}: reversed memory graph", False)}
<h2 id="runtime">Runtime: all workers</h2>
<details>
<summary>What information does this graph provide?</summary>
<p>The runtime samples of every worker merged into one graph: the width of a bar is its share of
the samples of all workers' threads together, and each stack ends with whether the thread was on a
CPU or waiting. Idle threads of the workers show as a large share of waiting.</p>
</details>
{_graph_block("performance", "Combined flamegraph of all workers", False)}{_graph_block("performance-reversed", "Reversed flamegraph of all workers", False)}
<h2 id="exports">Files</h2>
<p>The merged stacks: <a href="{MEMORY_PROF}">{MEMORY_PROF}</a> and <a href="{RUNTIME_PROF}">{RUNTIME_PROF}</a>
(folded stacks, for <code>kelvorine diff</code> and <code>kelvorine flamegraph</code>), and
<a href="{SPEEDSCOPE_FILE}">{SPEEDSCOPE_FILE}</a> for speedscope, <a href="{PPROF_FILE}">{PPROF_FILE}</a>
for pprof (<code>go tool pprof -top {PPROF_FILE}</code>).</p>
</div>
</body>
</html>
"""


def write_cluster_report(
    path: str,
    results: List[dict],
    problems: List[str],
    scheduler: Optional[str] = None,
    started: Optional[float] = None,
    finished: Optional[float] = None,
) -> List[WorkerReport]:
    """Writes the cluster report into `path` from the workers' `results` (each a dict with
    "name", "address", "files" {relative path: bytes} and "peak_kib"), naming `problems` (one line
    per worker without a report); returns the workers as the page lists them."""
    finished = time.time() if finished is None else finished
    started = finished if started is None else started
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    _make_directory(path)
    taken = {name.lower() for name in CLUSTER_FILES}
    workers: List[WorkerReport] = []
    pages: List[str] = []
    problems = list(problems)
    for result in sorted(results, key=lambda r: (str(r.get("name")), str(r.get("address")))):
        name, address, files = str(result.get("name")), str(result.get("address")), result.get("files") or {}
        directory = safe_directory_name(name, taken)
        try:
            _write_worker_files(os.path.join(path, directory), files)
        except OSError as error:
            problems.append(f"worker {name} ({address}): its report could not be written: {error}")
            continue
        workers.append(worker_report(name, address, directory, files, result.get("peak_kib")))
        pages.append(_text(files, "index.html"))

    memory = merge([w.memory for w in workers])
    runtime = merge([w.runtime for w in workers])
    _write_file(os.path.join(path, MEMORY_PROF), folded_text(memory).encode("utf-8"))
    _write_file(os.path.join(path, RUNTIME_PROF), folded_text(runtime).encode("utf-8"))
    render_errors = []
    search_path = sorted({entry for r in results for entry in (r.get("sys_path") or []) if isinstance(entry, str)})
    render_errors = []
    with tempfile.TemporaryDirectory(prefix="kelvorine-cluster-") as scratch:  # owner-only
        for stacks, stem, title, unit in (
            (memory, "peak-memory", MEMORY_TITLE, "MiB"),
            (runtime, "performance", RUNTIME_TITLE, "samples"),
        ):
            # Frames labelled as the reports label them: a file by its path below the entry of
            # the workers' sys.path that holds it, the full path in the tooltip.
            labelled = os.path.join(scratch, f"{stem}.folded")
            _write_file(labelled, folded_text(short_labels(stacks, search_path)).encode("utf-8"))
            for reversed_ in (False, True):
                svg = os.path.join(path, f"{stem}-reversed.svg" if reversed_ else f"{stem}.svg")
                # The renderer creates the file: make it owner-only first.
                _write_file(svg, b"")
                error = _render(labelled, svg, title, unit, reversed_)
                if error is not None:
                    render_errors.append(error.splitlines()[0] if error else "rendering failed")
    speedscope = speedscope_document(memory, runtime, f"Dask cluster ({scheduler or 'unknown scheduler'})")
    _write_file(os.path.join(path, SPEEDSCOPE_FILE), json.dumps(speedscope).encode("utf-8"))
    pprof = gzip.compress(pprof_profile(memory, runtime, started, finished), mtime=0)
    _write_file(os.path.join(path, PPROF_FILE), pprof)
    style, script = _page_assets(pages)
    page = cluster_page(workers, problems, style, script, scheduler, started, finished, sorted(set(render_errors)))
    _write_file(os.path.join(path, "index.html"), page.encode("utf-8"))
    return workers
