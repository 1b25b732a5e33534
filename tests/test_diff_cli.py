"""`kelvorine diff`: two reports of a program, before and after a change that doubles one
function's allocation, give differential graphs that mark that frame as grown and the rest as
unchanged, and name it first under "what grew"."""

from __future__ import annotations

import re

import pytest

from conftest import clean_environment, kelvorine_command, run_process

# `hold` keeps 8 MiB (before) or 16 MiB (after); `steady` always keeps 8 MiB.
PROGRAM = """
import sys

def steady():
    return [bytearray(1 << 20) for _ in range(8)]

def hold(n):
    return [bytearray(1 << 20) for _ in range(n)]

kept = steady(), hold(int(sys.argv[1]))
"""


def kelvorine(tmp, *args):
    return run_process([*kelvorine_command(), *map(str, args)], env=clean_environment(tmp / "tmpdir"), cwd=tmp)


@pytest.fixture(scope="module")
def reports(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("diff")
    (tmp / "tmpdir").mkdir()
    (tmp / "prog.py").write_text(PROGRAM)
    for name, megabytes in (("before", 8), ("after", 16)):
        result = kelvorine(tmp, "run", "-o", name, "prog.py", megabytes)
        assert result.returncode == 0, result.stderr
    return tmp


def write_bytes(path, content):
    path.write_bytes(content)
    return path


def frame_marks(svg: str) -> dict:
    """Frame name -> its data-change mark."""
    marks = {}
    for mark, name in re.findall(r'data-change="(\w+)">\s*<title>(.*?) \([\d.,<]+ (?:MiB|samples), ', svg):
        marks[name] = mark
    return marks


@pytest.mark.parametrize("form", ["directories", "prof-files"])
def test_doubled_allocation_is_marked_grown_and_the_rest_unchanged(reports, form):
    before, after = reports / "before", reports / "after"
    if form == "prof-files":
        before, after = before / "peak-memory.prof", after / "peak-memory.prof"
    result = kelvorine(reports, "diff", before, after, "-o", reports / form)
    assert result.returncode == 0, result.stderr

    marks = frame_marks((reports / form / "peak-memory-diff.svg").read_text(encoding="utf-8"))
    grown = {name for name, mark in marks.items() if mark != "same"}
    assert len(grown) == 1 and re.fullmatch(r".*prog\.py:\d+ \(&lt;listcomp&gt;\)", grown.pop()), marks
    assert marks["all"] == "same" and any(name.endswith("(hold)") for name in marks)
    assert any(name.endswith("(steady)") for name in marks)

    memory = result.stdout.split("\n\n")[0]
    grew, shrank = memory.split("what shrank:")
    assert re.search(r"\+8\.00 MiB .*prog\.py:\d+ \(<listcomp>\)", grew.splitlines()[2]), result.stdout
    assert shrank.split() == ["nothing", "graph:", str(reports / form / "peak-memory-diff.svg")]
    assert (reports / form / "performance-diff.svg").exists() == (form == "directories")


@pytest.mark.parametrize(
    "make_before, expected",
    [
        (lambda tmp: tmp / "missing", "does not exist"),
        (lambda tmp: tmp / "prog.py", "prog.py line 2 is not a folded stack"),
        (lambda tmp: write_bytes(tmp / "binary.prof", b"main \xff\xfe 3\n"), "cannot read"),
        (lambda tmp: tmp / "tmpdir", "is not a report directory: it has no peak-memory.prof"),
    ],
    ids=["missing", "not folded stacks", "not text", "not a report"],
)
def test_bad_input_is_one_error_line(reports, make_before, expected):
    before = make_before(reports)
    after = reports / "after" if before.is_dir() or not before.exists() else reports / "after" / "peak-memory.prof"
    result = kelvorine(reports, "diff", before, after, "-o", reports / "bad")
    assert result.returncode == 1
    lines = result.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("kelvorine diff: error: ") and expected in lines[0], result.stderr
    assert not (reports / "bad").exists()
