"""The benchmark runner keeps working: one tiny round of each configuration, outputs compared.

Timings are never asserted here; this only guards the runner, the floor hook's build and the
workloads' deterministic output: every workload ran in every configuration and printed what it
prints on its own, and the results were recorded and turned into ratios.
"""

import json
import math
import os
import shutil
import sys
from pathlib import Path

import pytest

from conftest import clean_environment, run_process

REPO = Path(__file__).resolve().parent.parent
WORKLOADS = ["calls", "allocations"]
SCALE = "0.01"
CONFIGURATIONS = ["plain", "floor", "profiled"]
RATIOS = {"profiled/plain", "profiled/floor", "floor/plain"}


def is_ratio(value) -> bool:
    return isinstance(value, float) and math.isfinite(value) and value > 0


def test_runner_smoke(tmp_path):
    # A private TMPDIR: the runner's scratch directory and the profiled runs' IPC directories
    # land here, not in the machine's temporary directory.
    tmpdir = tmp_path / "tmpdir"
    tmpdir.mkdir()
    results_file = tmp_path / "results.json"
    result = run_process(
        [sys.executable, REPO / "benchmarks" / "run.py", "-w", ",".join(WORKLOADS), "-n", "1",
         "--warmup", "0", "--scale", SCALE, "--startup-rounds", "2", "-q", "--json", results_file],
        env=clean_environment(tmpdir), cwd=tmp_path, timeout=600,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    record = json.loads(results_file.read_text())
    assert record["configurations"] == CONFIGURATIONS
    assert record["skipped_configurations"] == {}
    assert list(record["workloads"]) == WORKLOADS

    table = {line.split()[0]: line for line in result.stdout.splitlines() if line.strip()}
    for name, measured in record["workloads"].items():
        # What the workload prints when run alone, at the same scale and string hashing.
        alone = run_process(
            [sys.executable, REPO / "benchmarks" / "workloads" / f"{name}.py"],
            env=clean_environment(tmpdir, {"KELVORINE_BENCH_SCALE": SCALE, "PYTHONHASHSEED": "0"}),
            cwd=tmp_path,
        )
        assert alone.returncode == 0, alone.stderr
        assert alone.stdout.strip()
        assert measured["output"] == alone.stdout
        assert measured["problems"] == []  # every configuration printed the same
        assert list(measured["runs"]) == CONFIGURATIONS
        for runs in measured["runs"].values():
            assert len(runs["wall_seconds"]) == 1 and runs["wall_seconds"][0] > 0
        assert set(measured["ratios"]) == RATIOS
        assert all(is_ratio(value) for value in measured["ratios"].values()), measured["ratios"]
        # The table shows the recorded ratios.
        for value in measured["ratios"].values():
            assert f" {value:.2f}x" in table[name], (table[name], measured["ratios"])
        for runs in measured["runs"].values():
            # Each workload timed its own work, and that is the time compared.
            assert runs["timed_inside"] and 0 < runs["inner_seconds"][0] <= runs["wall_seconds"][0]
    assert set(record["median_ratios"]) == RATIOS
    assert all(is_ratio(value) for value in record["median_ratios"].values())

    # Start-up on its own line and in the record.
    assert "start-up, empty script, median of 2: python " in result.stdout
    assert set(record["startup"]["overhead_ms"]) == {"kelvorine run", "kelvorine run --multiple-jobs"}
    assert record["startup"]["problems"] == []

    # The runner checks that the profiler started in each profiled run (its problems are empty
    # above); the profiled runs removed their IPC directories and the runner its scratch directory.
    assert os.listdir(tmpdir) == []


# Counts the interpreters that load the floor site, and ends a runaway chain of them.
SITE_LOAD_COUNTER = """\
import os as _os

with open(_os.environ["FLOOR_SITE_LOADS"], "a") as _loads:
    _loads.write(f"{_os.getpid()}\\n")
with open(_os.environ["FLOOR_SITE_LOADS"]) as _loads:
    if len(_loads.readlines()) > 5:
        _os._exit(99)
"""


@pytest.fixture
def unbuilt_floor(tmp_path):
    """A copy of the floor (its build helper, hook source and site) whose hook is not built yet:
    (site directory, environment with an empty build cache and the site-load counter)."""
    floor = tmp_path / "floor"
    shutil.copytree(REPO / "benchmarks" / "floor", floor, ignore=shutil.ignore_patterns("__pycache__"))
    site = floor / "site" / "sitecustomize.py"
    site.write_text(SITE_LOAD_COUNTER + site.read_text())
    tmpdir = tmp_path / "tmpdir"
    tmpdir.mkdir()
    env = clean_environment(
        tmpdir, {"KELVORINE_BENCH_CACHE": str(tmp_path / "cache"), "FLOOR_SITE_LOADS": str(tmp_path / "loads")}
    )
    return floor / "site", env


def test_first_use_of_the_floor_site_builds_the_hook_once(tmp_path, unbuilt_floor):
    site, env = unbuilt_floor
    result = run_process(
        [sys.executable, "-c", "import sys; print('_bench_floor' in sys.modules)"],
        env={**env, "PYTHONPATH": str(site)}, cwd=tmp_path, timeout=300,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "True\n", result.stderr
    # Only the program itself loaded the site: the build child started without it.
    assert len((tmp_path / "loads").read_text().splitlines()) == 1


def test_a_build_child_never_builds_again(tmp_path, unbuilt_floor):
    site, env = unbuilt_floor
    result = run_process(
        [sys.executable, site.parent / "floor_build.py"],
        env={**env, "KELVORINE_BENCH_FLOOR_BUILDING": "1"}, cwd=tmp_path,
    )
    assert result.returncode != 0
    assert "this process is its build" in result.stderr
    assert not (tmp_path / "cache").exists()
