"""The benchmark runner keeps working: one tiny round of each configuration, outputs compared.

Timings are never asserted here; this only guards the runner, the floor hook's build and the
workloads' deterministic output.
"""

import subprocess
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent


def test_runner_smoke(tmp_path):
    result = subprocess.run(
        [sys.executable, str(REPO / "benchmarks" / "run.py"), "-w", "calls,allocations", "-n", "1",
         "--warmup", "0", "--scale", "0.01", "-q", "--json", str(tmp_path / "results.json")],
        capture_output=True, text=True, timeout=600, cwd=tmp_path,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    for name in ("calls", "allocations", "median"):
        assert name in result.stdout
    assert "profiled/floor" in result.stdout
    assert (tmp_path / "results.json").stat().st_size > 0
