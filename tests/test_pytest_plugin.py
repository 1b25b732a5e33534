"""The pytest plugin (kelvorine.pytest_plugin), run on a small test file by a pytest subprocess:
under `kelvorine run --multiple-jobs`, under single-job mode and without the profiler."""

from __future__ import annotations

import json
import re
import sys
from pathlib import Path

import pytest

from conftest import ipc_directories
from kelvorine.pytest_plugin import READABLE_NAME_LENGTH, HASH_LENGTH, FullReports, report_directory_name

MiB = 1 << 20
ALLOCATED = 100 * MiB

# Each test records the id of the job it runs in (None without one) in ids.jsonl.
TESTS = f"""
import json, os, sys
import pytest

def job_id():
    if "_kelvorine_setup" not in sys.modules:
        return None
    from kelvorine.api import _load_module
    status = _load_module("_kelvorine_jobs").job_status()
    return status.get("id") if status["in_job"] else None

@pytest.fixture(autouse=True)
def record(request):
    yield
    with open(os.environ["IDS_FILE"], "a") as ids:
        ids.write(json.dumps([request.node.nodeid, job_id()]) + "\\n")

def test_allocates():
    data = bytearray({ALLOCATED})
    assert len(data) == {ALLOCATED}

def test_small():
    assert sum(range(100)) == 4950

@pytest.mark.parametrize("name", ["a/b", "../up"])
def test_odd_ids(name):
    assert name
"""

NODE_IDS = [
    "test_sample.py::test_allocates",
    "test_sample.py::test_small",
    "test_sample.py::test_odd_ids[a/b]",
    "test_sample.py::test_odd_ids[../up]",
]


def tolerance(size: int) -> float:
    """Sampling error allowed for `size` bytes of heap: 10% plus 2 MiB."""
    return size / 10 + 2 * MiB


@pytest.fixture
def sample(tmp_path: Path) -> Path:
    (tmp_path / "test_sample.py").write_text(TESTS)
    return tmp_path


PYTEST = ["-m", "pytest", "-q", "-p", "no:cacheprovider", "test_sample.py"]


def recorded_ids(directory: Path) -> dict:
    path = directory / "ids.jsonl"
    return dict(json.loads(line) for line in path.read_text().splitlines())


def mentions(output: str) -> list[str]:
    return [line for line in output.splitlines() if "kelvorine" in line.lower()]


def table(stdout: str) -> dict[str, float]:
    """node id -> (peak in MiB, report directory name or "no full report"), from the summary table."""
    units = {"KiB": 1 / 1024, "MiB": 1, "GiB": 1024}
    rows = re.findall(r"^\s*([0-9.]+) (KiB|MiB|GiB)  (\S+)  \(([^()]+)\)$", stdout, re.MULTILINE)
    return {node_id: (float(value) * units[unit], name) for value, unit, node_id, name in rows}


# pytest-xdist: each worker is a profiled program of its own that runs its tests as jobs, and the
# controller prints the table.
XDIST = ["-n", "2"]


@pytest.mark.parametrize("distribute", [[], XDIST], ids=["in-process", "xdist"])
def test_each_test_is_a_job_with_its_own_report(sample, run_profiled, profiled_tmpdir, distribute):
    result = run_profiled(
        ["--multiple-jobs", *PYTEST, *distribute, "-p", "kelvorine.pytest_plugin", "--kelvorine-dir", "reports"],
        env={"IDS_FILE": str(sample / "ids.jsonl")},
        cwd=sample,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Warning" not in result.stdout, result.stdout
    assert result.stdout.count("kelvorine: highest peak memory") == 1, result.stdout
    assert ipc_directories(profiled_tmpdir) == []  # every profiled process (workers too) cleaned up

    # Job ids are the node ids.
    assert recorded_ids(sample) == {node_id: node_id for node_id in NODE_IDS}

    # The table lists every test (fewer than its row limit), highest peak first.
    rows = table(result.stdout)
    assert set(rows) == set(NODE_IDS), result.stdout
    assert next(iter(rows)) == "test_sample.py::test_allocates"
    assert abs(rows["test_sample.py::test_allocates"][0] * MiB - ALLOCATED) <= tolerance(ALLOCATED), result.stdout
    assert rows["test_sample.py::test_small"][0] < 10
    assert {node_id: name for node_id, (_, name) in rows.items()} == {n: report_directory_name(n) for n in NODE_IDS}

    # One directory per test below --kelvorine-dir, named safely.
    reports = sample / "reports"
    directories = sorted(reports.iterdir())
    assert sorted(d.name for d in directories) == sorted(report_directory_name(n) for n in NODE_IDS)
    assert all(d.is_dir() for d in directories)
    for node_id in NODE_IDS:
        page = (reports / report_directory_name(node_id) / "index.html").read_text()
        assert node_id.replace("&", "&amp;") in page or node_id in page


@pytest.mark.parametrize(
    ("options", "env", "with_report"),
    [
        (["--kelvorine-full-reports", "memory=50MiB"], {}, {"test_sample.py::test_allocates"}),
        (["--kelvorine-full-reports=none"], {}, set()),
        (["--kelvorine-full-reports", "time=0s,heaviest=0"], {}, set(NODE_IDS)),
        ([], {"KELVORINE_FULL_REPORTS": "heaviest=1"}, {"test_sample.py::test_allocates"}),
        # Each worker keeps its own heaviest; the controller keeps those of the whole run.
        (XDIST, {"KELVORINE_FULL_REPORTS": "heaviest=1"}, {"test_sample.py::test_allocates"}),
    ],
)
def test_full_reports_only_for_the_tests_chosen(sample, run_profiled, options, env, with_report):
    result = run_profiled(
        ["--multiple-jobs", *PYTEST, *options, "--kelvorine-dir", "reports"],
        env={"IDS_FILE": str(sample / "ids.jsonl"), **env},
        cwd=sample,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    # Every test is a job and keeps its line in the table; only the chosen ones have a report.
    assert recorded_ids(sample) == {node_id: node_id for node_id in NODE_IDS}
    rows = table(result.stdout)
    assert set(rows) == set(NODE_IDS), result.stdout
    assert {node_id for node_id, (_, name) in rows.items() if name != "no full report"} == with_report
    reports = sample / "reports"
    present = {d.name for d in reports.iterdir()} if reports.exists() else set()
    assert present == {report_directory_name(node_id) for node_id in with_report}
    assert all((reports / name / "index.html").is_file() for name in present)


@pytest.mark.parametrize(
    ("text", "setting"),
    [
        ("heaviest=10", FullReports(heaviest=10)),
        ("memory=50MiB, time=2s", FullReports(memory_kib=50 * 1024, seconds=2.0)),
        ("memory=512kib,time=500ms,heaviest=3", FullReports(heaviest=3, memory_kib=512, seconds=0.5)),
        ("all", FullReports(every=True)),
        ("none", FullReports()),
    ],
)
def test_full_reports_setting_is_read(text, setting):
    assert FullReports.parse(text) == setting


@pytest.mark.parametrize("text", ["heaviest", "heaviest=x", "memory=5 parsecs", "time=", "most"])
def test_full_reports_setting_refuses_what_it_cannot_read(text):
    with pytest.raises(ValueError, match="--kelvorine-full-reports"):
        FullReports.parse(text)


@pytest.mark.parametrize(
    ("plugin_args", "says_so"),
    [
        (["-p", "kelvorine.pytest_plugin"], True),
        (["--kelvorine-dir", "reports"], True),
        ([], False),  # only autoloaded: not a word
    ],
)
def test_outside_the_profiler(sample, run_plain, plugin_args, says_so):
    result = run_plain([*PYTEST, *plugin_args], env={"IDS_FILE": str(sample / "ids.jsonl")}, cwd=sample)
    assert result.returncode == 0, result.stdout + result.stderr
    lines = mentions(result.stdout + result.stderr)
    if says_so:
        assert len(lines) == 1, lines
        assert "not profiled" in lines[0]
        assert "kelvorine run --multiple-jobs -m pytest" in lines[0]
    else:
        assert lines == []
    assert not (sample / "reports").exists()
    assert set(recorded_ids(sample).values()) == {None}


def test_single_job_mode_says_multiple_jobs_is_needed(sample, run_profiled):
    result = run_profiled([*PYTEST], env={"IDS_FILE": str(sample / "ids.jsonl")}, cwd=sample)
    assert result.returncode == 0, result.stdout + result.stderr
    lines = [line for line in result.stdout.splitlines() if line.startswith("kelvorine:")]
    assert len(lines) == 1 and "--multiple-jobs" in lines[0], result.stdout
    # The run's single job ran throughout; no per-test directories, only the run's own report.
    assert set(recorded_ids(sample).values()) == {"Not set"}
    reports = list((sample / "kelvorine-reports").iterdir())
    assert len(reports) == 1 and reports[0].name.startswith("pytest-"), reports
    assert (reports[0] / "index.html").is_file()


@pytest.mark.parametrize(
    "node_id",
    [
        "tests/test_a.py::test_x",
        "test_a.py::test_p[../../etc]",
        "..",
        "test.py::test_x[/]",
        "t.py::test_long[" + "x" * 500 + "]",
        "t.py::test_unicode[é∑\udcff]",
    ],
)
def test_report_directory_names_are_single_safe_components(node_id):
    name = report_directory_name(node_id)
    assert "/" not in name and ".." not in name and not name.startswith(".")
    assert len(name) <= READABLE_NAME_LENGTH + HASH_LENGTH + 1
    assert re.fullmatch(r"[A-Za-z0-9._-]+", name)
    assert name == report_directory_name(node_id)


def test_report_directory_names_are_unique():
    ids = ["t.py::a[a/b]", "t.py::a[a_b]", "t.py::a[a b]", "t.py::" + "y" * 300 + "1", "t.py::" + "y" * 300 + "2"]
    assert len({report_directory_name(i) for i in ids}) == len(ids)
