"""The report a job leaves in its output directory: every file, in single-job and multiple-jobs mode,
and the "no data" forms of a job too short to be sampled that allocated nothing."""

from __future__ import annotations

import json
import re

MEMORY_FILES = {"peak-memory.svg", "peak-memory-reversed.svg", "peak-memory.prof"}
PERFORMANCE_FILES = {"performance.prof", "performance.svg", "performance-reversed.svg",
                     "performance/timeline_axis.svg"}
EXPORT_FILES = {"profile.speedscope.json", "profile.pb.gz"}

JOBS = """
import time
from kelvorine.api import _load_module
jobs = _load_module("_kelvorine_jobs")

def busy(seconds):
    end = time.monotonic() + seconds
    data = []
    while time.monotonic() < end:
        data.append(bytearray(4096))
    return len(data)

for name in ("first", "second"):
    jobs.start_job(name, "out-" + name)
    busy(0.3)
    jobs.finish_job()
jobs.start_job("empty", "out-empty")
jobs.finish_job()
"""


def report_files(directory):
    return {str(p.relative_to(directory)) for p in directory.rglob("*") if p.is_file()}


def test_each_job_leaves_a_complete_report_and_an_empty_job_says_so(run_profiled, write_script, tmp_path):
    result = run_profiled(["--multiple-jobs", write_script(JOBS)])
    assert result.returncode == 0, result.stderr
    for name in ("first", "second"):
        files = report_files(tmp_path / f"out-{name}")
        assert MEMORY_FILES | PERFORMANCE_FILES | EXPORT_FILES | {"index.html"} <= files
        assert any(f.startswith("performance/thread-") for f in files), files
        for chart in (f for f in files if f.startswith("performance/nativethreads-") and f.endswith(".svg")):
            assert chart[:-4] + ".json" in files
            json.loads((tmp_path / f"out-{name}" / (chart[:-4] + ".json")).read_text())
        assert f"<code>{name}</code>" in (tmp_path / f"out-{name}" / "index.html").read_text(encoding="utf-8")

    empty = tmp_path / "out-empty"
    assert (empty / "performance.prof").read_text() == "No runtime data available, perhaps the job was too short-lived 1"
    assert (empty / "peak-memory.prof").read_text() == "No data available, perhaps the job used too little memory 1"
    assert "No runtime data available" in (empty / "performance.svg").read_text(encoding="utf-8")
    assert "No data available" in (empty / "peak-memory.svg").read_text(encoding="utf-8")
    assert MEMORY_FILES | PERFORMANCE_FILES | EXPORT_FILES | {"index.html"} <= report_files(empty)
    assert result.stderr.count("Kelvorine report for job") == 3


# A function whose name and file name hold line breaks, a frame separator and a backslash: it holds
# 8 MiB at the peak and spins long enough to be sampled.
ODD_NAMES = """
import time

def work():
    keep = [bytearray(1 << 20) for _ in range(8)]
    end = time.monotonic() + 0.4
    while time.monotonic() < end:
        pass
    return keep

NAME = "spin\\nand\\rallocate\\u2028x;y\\\\z"
work.__code__ = work.__code__.replace(co_name=NAME, co_qualname=NAME, co_filename="odd\\nfile.py")
work()
"""


def test_names_with_line_breaks_keep_each_folded_line_whole(run_profiled, write_script, tmp_path):
    result = run_profiled(["-o", "out", write_script(ODD_NAMES)])
    assert result.returncode == 0, result.stderr
    label = re.compile(r"odd\\nfile\.py:\d+ \(spin\\nand\\rallocate\\u2028x\\x3by\\\\z\)")
    for name in ("peak-memory.prof", "performance.prof"):
        text = (tmp_path / "out" / name).read_text(encoding="utf-8")
        lines = text.split("\n")
        assert lines == text.splitlines(), name
        for line in lines:
            stack, _, count = line.rpartition(" ")
            assert stack and count.isdigit(), (name, line)
        assert any(label.search(line) for line in lines), (name, text)


def test_an_output_directory_that_became_unusable_is_reported_and_the_report_kept(
    run_profiled, write_script, tmp_path, profiled_tmpdir
):
    # The directory passes the start-up check, then becomes a file before the job ends.
    script = write_script(
        """
        import shutil, sys
        shutil.rmtree(sys.argv[1])
        open(sys.argv[1], "w").close()
        print("done")
        """
    )
    output = tmp_path / "out"
    output.mkdir()
    result = run_profiled(["-o", output, script, output])
    assert (result.returncode, result.stdout) == (0, "done\n"), result.stderr
    assert output.is_file()

    (failure,) = [line for line in result.stderr.splitlines() if "Failed to write the report" in line]
    assert failure.startswith(f"=kelvorine= Failed to write the report to {output}: "), result.stderr
    (fallback,) = [p for p in profiled_tmpdir.iterdir() if p.name.startswith("kelvorine-report-")]
    assert failure.endswith(f"; it was written to {fallback} instead"), failure
    assert (fallback.stat().st_mode & 0o777) == 0o700
    assert MEMORY_FILES | PERFORMANCE_FILES | EXPORT_FILES | {"index.html"} <= report_files(fallback)
    assert f"report:         {fallback / 'index.html'}" in result.stderr
