"""The Jupyter kernel and the %%kelvorine cell magic, driven through jupyter_client like a notebook
frontend: the kernelspec that `kelvorine jupyter-kernel install` writes, a profiled cell's output,
the message in a kernel that is not profiled, and the inline report in Chromium."""

from __future__ import annotations

import json
import os
import re
import stat
import struct
import sys
import zlib
from pathlib import Path

import pytest

from conftest import chromium, clean_environment, kelvorine_command, run_process

jupyter_client = pytest.importorskip("jupyter_client")
pytest.importorskip("ipykernel")

from jupyter_client.kernelspec import KernelSpecManager  # noqa: E402
from jupyter_client.manager import KernelManager  # noqa: E402

from kelvorine.jupyter import DISPLAY_NAME, report_bundle  # noqa: E402

MiB = 1 << 20
ALLOCATED = 100 * MiB
KERNEL_NAME = "kelvorine-test"
TIMEOUT = 60


def tolerance(size: int) -> float:
    """Sampling error allowed for `size` bytes of heap: 10% plus 2 MiB."""
    return size / 10 + 2 * MiB


@pytest.fixture(scope="module")
def kernel_prefix(tmp_path_factory) -> Path:
    """A prefix holding our kernelspec, installed by the command a user types."""
    prefix = tmp_path_factory.mktemp("jupyter-prefix")
    result = run_process(
        [*kelvorine_command(), "jupyter-kernel", "install", "--prefix", str(prefix), "--name", KERNEL_NAME],
        env=clean_environment(prefix),
    )
    assert result.returncode == 0, result.stderr
    assert DISPLAY_NAME in result.stdout
    return prefix


def kernel_dirs(prefix: Path) -> list[str]:
    return [str(prefix / "share" / "jupyter" / "kernels")]


class Kernel:
    """A started kernel and a client on it; `execute` returns the iopub messages of one cell."""

    def __init__(self, manager: KernelManager) -> None:
        self.manager = manager
        self.client = manager.client()
        self.client.start_channels()
        self.client.wait_for_ready(timeout=TIMEOUT)

    def execute(self, code: str) -> list[dict]:
        msg_id = self.client.execute(code)
        messages = []
        while True:
            message = self.client.get_iopub_msg(timeout=TIMEOUT)
            if message["parent_header"].get("msg_id") != msg_id:
                continue
            if message["msg_type"] == "status" and message["content"]["execution_state"] == "idle":
                return messages
            messages.append(message)

    def stop(self) -> None:
        self.client.stop_channels()
        self.manager.shutdown_kernel(now=True)


@pytest.fixture
def start_kernel(tmp_path, kernel_prefix):
    """start_kernel(name) -> Kernel; every kernel is shut down at the end of the test."""
    started = []
    runtime = tmp_path / "runtime"
    runtime.mkdir()
    tmpdir = tmp_path / "tmpdir"
    tmpdir.mkdir()

    def start(name: str) -> Kernel:
        spec_manager = KernelSpecManager(kernel_dirs=kernel_dirs(kernel_prefix), ensure_native_kernel=True)
        manager = KernelManager(kernel_name=name, kernel_spec_manager=spec_manager)
        manager.connection_file = str(runtime / f"kernel-{len(started)}.json")
        env = clean_environment(tmpdir, {"JUPYTER_RUNTIME_DIR": str(runtime)})
        manager.start_kernel(env=env, cwd=str(tmp_path))
        try:
            kernel = Kernel(manager)
        except BaseException:
            manager.shutdown_kernel(now=True)
            raise
        started.append(kernel)
        return kernel

    yield start
    for kernel in started:
        kernel.stop()


def outputs(messages: list[dict], kind: str) -> list[dict]:
    return [m["content"] for m in messages if m["msg_type"] == kind]


def texts(messages: list[dict]) -> str:
    parts = [c["text"] for c in outputs(messages, "stream")]
    parts += [c["data"].get("text/plain", "") for c in outputs(messages, "display_data")]
    parts += [c["data"].get("text/plain", "") for c in outputs(messages, "execute_result")]
    parts += ["\n".join(c["traceback"]) for c in outputs(messages, "error")]
    return "\n".join(parts)


def execution_count(messages: list[dict]) -> int:
    return outputs(messages, "execute_input")[0]["execution_count"]


def report_of(messages: list[dict]) -> dict:
    reports = [c["data"] for c in outputs(messages, "display_data") if "peak memory" in c["data"].get("text/plain", "")]
    assert len(reports) == 1, texts(messages)
    return reports[0]


def peak_bytes(text: str) -> float:
    match = re.search(r"peak memory ([0-9.]+) (KiB|MiB|GiB)", text)
    assert match, text
    return float(match.group(1)) * {"KiB": 1 << 10, "MiB": 1 << 20, "GiB": 1 << 30}[match.group(2)]


def test_installed_kernelspec(kernel_prefix):
    spec = KernelSpecManager(kernel_dirs=kernel_dirs(kernel_prefix)).get_kernel_spec(KERNEL_NAME)
    assert spec.display_name == DISPLAY_NAME
    assert spec.argv[:5] == [sys.executable, "-m", "kelvorine", "run", "--multiple-jobs"]
    assert spec.argv[5:9] == ["-m", "ipykernel_launcher", "-f", "{connection_file}"]
    assert "--IPKernelApp.extensions=kelvorine.jupyter" in spec.argv


@pytest.mark.parametrize(
    ("args", "message"),
    [(["install", "--name", "bad name!"], "kernel"), (["bogus"], "invalid choice"), (["uninstall", "--name", "nothere"], "nothere")],
)
def test_command_errors_are_one_line(tmp_path, args, message):
    result = run_process(
        [*kelvorine_command(), "jupyter-kernel", *args],
        env=clean_environment(tmp_path, {"JUPYTER_DATA_DIR": str(tmp_path / "data")}),
    )
    assert result.returncode == 2
    assert result.stderr.startswith("kelvorine: error:") and message in result.stderr
    assert len(result.stderr.strip().splitlines()) == 1, result.stderr


def test_profiled_cell_shows_its_peak_and_report(start_kernel):
    kernel = start_kernel(KERNEL_NAME)
    messages = kernel.execute(
        "%%kelvorine\n"
        "import sys\n"
        "from kelvorine.api import _load_module\n"
        "cell_job = _load_module('_kelvorine_jobs').job_status()['id']\n"
        "frame = sys._getframe()\n"
        "cell_file, cell_caller = frame.f_code.co_filename, frame.f_back.f_code.co_name\n"
        f"data = bytearray({ALLOCATED})\n"
        "len(data)\n"
    )
    assert not outputs(messages, "error"), texts(messages)
    # The last expression's value is shown as a cell's own.
    assert [c["data"]["text/plain"] for c in outputs(messages, "execute_result")] == [str(ALLOCATED)]
    report = report_of(messages)
    assert abs(peak_bytes(report["text/plain"]) - ALLOCATED) <= tolerance(ALLOCATED), report["text/plain"]

    # The job is named after the cell; the code runs under the marker function in a file the
    # notebook shows as the cell; the report directory is private.
    inspected = kernel.execute(
        "import json, os, stat\n"
        "label = get_ipython().compile.format_code_name(cell_file)\n"
        "print(json.dumps([cell_job, cell_caller, label]))\n"
    )
    count = execution_count(messages)
    assert json.loads(texts(inspected)) == [f"cell {count}", "__magic_kelvorine_profile", ["Cell", f"In[{count}]"]]
    directory = Path(re.search(r"report: (\S+)/index\.html", report["text/plain"]).group(1))
    assert directory.is_dir() and stat.S_IMODE(directory.stat().st_mode) == 0o700

    # A cell that raises shows its report, then its error; the next cell is profiled again.
    failing = kernel.execute("%%kelvorine\nraise ValueError('boom')\n")
    assert [c["ename"] for c in outputs(failing, "error")] == ["ValueError"]
    assert "peak memory" in report_of(failing)["text/plain"]
    again = kernel.execute("%%kelvorine\nx = 41 + 1\nx\n")
    assert [c["data"]["text/plain"] for c in outputs(again, "execute_result")] == ["42"]
    assert f"cell {execution_count(again)}:" in report_of(again)["text/plain"]

    assert (directory / "index.html").is_file()
    assert "<iframe" in report["text/html"] and "srcdoc=" in report["text/html"]
    assert "not written" not in report["text/plain"]


def test_unprofiled_kernel_says_how_to_switch(start_kernel):
    kernel = start_kernel("python3")
    messages = kernel.execute("%load_ext kelvorine.jupyter\n")
    assert not outputs(messages, "error"), texts(messages)
    messages = kernel.execute("%%kelvorine\nx = 41 + 1\nx\n")
    said = texts(messages)
    assert "not profiled" in said and DISPLAY_NAME in said and "kelvorine jupyter-kernel install" in said
    # The cell still runs, unprofiled.
    assert [c["data"]["text/plain"] for c in outputs(messages, "execute_result")] == ["42"]


# --- The inline report in Chromium ----------------------------------------------------------------

REPOSITORY = Path(__file__).resolve().parent.parent


def _png_pixels(path: Path):
    """(width, height, rows of RGB tuples) of an 8-bit RGB or RGBA PNG, as Chromium writes them."""
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    position, chunks, header = 8, [], None
    while position < len(data):
        (length,) = struct.unpack(">I", data[position : position + 4])
        kind = data[position + 4 : position + 8]
        body = data[position + 8 : position + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            chunks.append(body)
        position += 12 + length
    width, height, depth, color = header[:4]
    assert depth == 8 and color in (2, 6), header
    channels = 3 if color == 2 else 4
    raw = zlib.decompress(b"".join(chunks))
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1 : start + 1 + stride])
        for x in range(stride):
            left = line[x - channels] if x >= channels else 0
            up = previous[x]
            corner = previous[x - channels] if x >= channels else 0
            if kind == 1:
                line[x] = (line[x] + left) & 255
            elif kind == 2:
                line[x] = (line[x] + up) & 255
            elif kind == 3:
                line[x] = (line[x] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[x] = (line[x] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 255
        rows.append([tuple(line[i : i + 3]) for i in range(0, stride, channels)])
        previous = line
    return width, height, rows


def _report_directory(tmp_path: Path) -> Path:
    """A real report page: the one the report page fixture program writes (built with the native
    tests)."""
    program = REPOSITORY / "build" / "native-tests" / "kelvorine_report_fixture"
    if not program.is_file():
        pytest.fail(f"{program} is missing: build it with the native tests "
                    "(cmake --build build/native-tests --target kelvorine_native_tests)")
    directory = tmp_path / "report"
    result = run_process([str(program), str(directory)], env=os.environ)
    assert result.returncode == 0, result.stderr
    assert (directory / "index.html").is_file(), result.stderr
    return directory


def test_inline_report_shows_the_memory_flamegraph_in_chromium(tmp_path):
    chromium_path = chromium()
    directory = _report_directory(tmp_path)
    bundle = report_bundle("cell 7", directory, 100 * 1024)
    assert "cell 7" in bundle["text/plain"] and str(directory / "index.html") in bundle["text/plain"]
    assert 'sandbox="allow-scripts' in bundle["text/html"]
    notebook = tmp_path / "notebook.html"
    notebook.write_text(f"<!DOCTYPE html><html><body style='margin: 0'>{bundle['text/html']}</body></html>")
    # Nothing the page shows may come from the report directory itself: it is moved away.
    directory.rename(tmp_path / "moved")
    # Headless Chromium takes its screenshot when its virtual time runs out, whether or not the
    # framed pictures have loaded by then; a loaded machine gets more time on a second try.
    for budget in (8000, 30000, 60000):
        shot = tmp_path / f"shot-{budget}.png"
        result = run_process(
            [
                chromium_path, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                "--window-size=1200,800", f"--virtual-time-budget={budget}",
                "--run-all-compositor-stages-before-draw", f"--screenshot={shot}",
                "--proxy-server=127.0.0.1:9", notebook.as_uri(),
            ],
            env=os.environ,
        )
        assert shot.is_file(), result.stderr[-2000:]
        width, height, rows = _png_pixels(shot)
        # Flamegraph frames are drawn in warm colours (red to yellow); the page around them is white,
        # grey and blue. Rows mostly warm are frames; the memory graph and the runtime graph each show
        # as a band of them in the first screenful, without scrolling.
        warm_rows = [sum(1 for (r, g, b) in row if r > 190 and b < 90 and g < 200) > 0.3 * width for row in rows]
        warm_ys = [y for y, warm in enumerate(warm_rows) if warm]
        bands = sum(1 for i, y in enumerate(warm_ys) if i == 0 or y - warm_ys[i - 1] > 40)
        if bands >= 2:
            break
    assert bands >= 2, f"{bands} bands of flamegraph frames in the first screenful"
