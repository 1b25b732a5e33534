"""The benchmark runner keeps working: one tiny round of each configuration, outputs compared.

Timings are never asserted here; this only guards the runner, the floor hook's build and the
workloads' deterministic output: every workload ran in every configuration and printed what it
prints on its own, and the results were recorded and turned into ratios.
"""

import json
import math
import os
import sys
from pathlib import Path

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
