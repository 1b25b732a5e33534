"""Interleaved timing of whole-program runs, with an output check against the plain run.

Configurations are run in turn (A B C A B C ...) rather than in blocks, so that slow drifts of the
machine (other jobs, thermal state, page cache) fall on every configuration alike.
"""

from __future__ import annotations

import os
import resource
import shutil
import statistics
import subprocess
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

from .configs import Configuration


# The line a workload prints on standard error with the time its own work took (see
# workloads/_timing.py).
ELAPSED_MARKER = "kelvorine-bench elapsed-seconds"


def reported_elapsed(stderr: str) -> float | None:
    """The time the workload reported for its own work, if it did."""
    for line in reversed(stderr.splitlines()):
        if line.startswith(ELAPSED_MARKER):
            try:
                return float(line[len(ELAPSED_MARKER):])
            except ValueError:
                return None
    return None


@dataclass
class Run:
    wall: float  # seconds, the whole process from spawn to exit
    cpu: float  # user + system seconds of the process and the children it waited for
    returncode: int
    stdout: str
    stderr: str
    report_files: int | None = None  # files found in the report directory, when there was one
    inner: float | None = None  # seconds of the workload's own work, as it reported them

    def __post_init__(self) -> None:
        if self.inner is None:
            self.inner = reported_elapsed(self.stderr)


@dataclass
class Series:
    wall: list[float] = field(default_factory=list)
    cpu: list[float] = field(default_factory=list)
    inner: list[float] = field(default_factory=list)

    @property
    def from_inside(self) -> bool:
        """Whether every run reported its own time (then that time is the one compared)."""
        return bool(self.inner) and len(self.inner) == len(self.wall)

    @property
    def times(self) -> list[float]:
        return self.inner if self.from_inside else self.wall

    @property
    def median(self) -> float:
        return statistics.median(self.times)

    @property
    def wall_median(self) -> float:
        return statistics.median(self.wall)

    @property
    def cpu_median(self) -> float:
        return statistics.median(self.cpu)

    @property
    def spread(self) -> float:
        """(max - min) / median: how far apart the repetitions were."""
        times = self.times
        if len(times) < 2 or self.median == 0:
            return 0.0
        return (max(times) - min(times)) / self.median


@dataclass
class Problem:
    workload: str
    configuration: str
    message: str


@dataclass
class WorkloadResult:
    name: str
    series: dict[str, Series]
    expected_output: str | None
    problems: list[Problem]


def _children_cpu() -> float:
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def run_once(
    config: Configuration, script: Path, env: dict[str, str], cwd: Path, timeout: float
) -> Run:
    env = {**env, **config.env}
    output_dir = None
    if config.wants_output_dir:
        output_dir = Path(tempfile.mkdtemp(prefix="report-", dir=cwd))
        env["KELVORINE_OUTPUT_PATH"] = str(output_dir)
    cpu_before = _children_cpu()
    start = time.perf_counter()
    try:
        result = subprocess.run(
            config.argv(script, []),
            cwd=cwd,
            env=env,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=timeout,
            check=False,
        )
        wall = time.perf_counter() - start
        run = Run(wall, _children_cpu() - cpu_before, result.returncode, result.stdout, result.stderr)
    except subprocess.TimeoutExpired as error:
        wall = time.perf_counter() - start
        stderr = error.stderr.decode(errors="replace") if isinstance(error.stderr, bytes) else ""
        run = Run(wall, _children_cpu() - cpu_before, -1, "", stderr + f"\n(timed out after {timeout:.0f} s)")
    if output_dir is not None:
        run.report_files = sum(len(files) for _, _, files in os.walk(output_dir))
        shutil.rmtree(output_dir, ignore_errors=True)
    return run


def _tail(text: str, lines: int = 12) -> str:
    """The last lines of a run's stderr, indented, after a newline; empty when there were none."""
    kept = text.strip().splitlines()[-lines:]
    return "".join("\n      | " + line for line in kept)


def _check(run: Run, workload: str, config: Configuration, expected: str | None) -> Problem | None:
    name = config.name
    if run.returncode != 0:
        return Problem(workload, name, f"exited with status {run.returncode}{_tail(run.stderr)}")
    if config.expected_in_stderr is not None and config.expected_in_stderr not in run.stderr:
        return Problem(
            workload, name,
            f"did not print {config.expected_in_stderr!r}: the profiler did not start{_tail(run.stderr)}",
        )
    if run.report_files == 0:
        return Problem(workload, name, f"wrote no report{_tail(run.stderr)}")
    if expected is not None and run.stdout != expected:
        return Problem(
            workload,
            name,
            "printed something else than the plain run:\n"
            f"      plain:    {expected.strip()[:300]!r}\n"
            f"      {name + ':':<9} {run.stdout.strip()[:300]!r}",
        )
    return None


def measure_workload(
    name: str,
    script: Path,
    configs: list[Configuration],
    env: dict[str, str],
    cwd: Path,
    warmup: int,
    repetitions: int,
    timeout: float,
    progress,
) -> WorkloadResult:
    """Runs `warmup` + `repetitions` interleaved rounds; warm-up runs are checked but not timed."""
    series = {config.name: Series() for config in configs}
    problems: list[Problem] = []
    failed: set[str] = set()
    expected: str | None = None
    for round_index in range(warmup + repetitions):
        timed = round_index >= warmup
        for config in configs:
            if config.name in failed:
                continue
            run = run_once(config, script, env, cwd, timeout)
            # The first successful plain run defines the output every other run must print.
            if config.name == "plain" and expected is None and run.returncode == 0:
                expected = run.stdout
            problem = _check(run, name, config, expected)
            if problem is not None:
                problems.append(problem)
                failed.add(config.name)  # one report per configuration is enough
                progress(f"  {name}/{config.name}: FAILED")
                continue
            if timed:
                series[config.name].wall.append(run.wall)
                series[config.name].cpu.append(run.cpu)
                if run.inner is not None:
                    series[config.name].inner.append(run.inner)
            inside = f", {run.inner:.3f} s inside" if run.inner is not None else ""
            progress(
                f"  {name}/{config.name}: {run.wall:.3f} s{inside}" + ("" if timed else " (warm-up)")
            )
    return WorkloadResult(name, series, expected, problems)
