"""`kelvorine flamegraph`: renders folded stacks with the renderer's own small library, without
loading the profiler into the calling process."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest

FIXTURE = Path(__file__).parent / "fixtures" / "flamegraph" / "sample.prof"

# Runs the command in-process and reports which of our libraries the process mapped.
_RUN_AND_REPORT_MAPS = """
import sys
from kelvorine import flamegraph_cli
status = flamegraph_cli.main(sys.argv[1:])
maps = open("/proc/self/maps").read()
print("profiler mapped:", "/_kelvorine.cpython" in maps)
print("renderer mapped:", "/_kelvorine_render.so" in maps)
sys.exit(status)
"""


def _run(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-P", "-c", _RUN_AND_REPORT_MAPS, *args], capture_output=True,
                          text=True, timeout=60)


def test_renders_with_the_renderer_alone(tmp_path):
    output = tmp_path / "out.svg"
    result = _run(str(FIXTURE), "-o", str(output), "--title", "Peak memory")
    assert result.returncode == 0, result.stderr
    assert "profiler mapped: False" in result.stdout
    assert "renderer mapped: True" in result.stdout
    svg = output.read_text(encoding="utf-8")
    assert svg.startswith("<?xml") and "Peak memory" in svg
    assert "render &lt;html&gt; &amp; save" in svg  # labels are escaped


@pytest.mark.parametrize(
    "content, expected",
    [
        (None, "kelvorine flamegraph: error: Cannot read"),
        ("main;work three\n", "kelvorine flamegraph: error: "),
    ],
    ids=["missing input", "bad amount"],
)
def test_bad_input_is_one_error_line(tmp_path, content, expected):
    source = tmp_path / "in.prof"
    if content is not None:
        source.write_text(content, encoding="utf-8")
    result = _run(str(source), "-o", str(tmp_path / "out.svg"))
    assert result.returncode == 1
    lines = result.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith(expected), result.stderr
    assert not (tmp_path / "out.svg").exists()
