"""The ways a workload is run: plainly, on the floor hook, and under the profiler.

Every configuration runs the same interpreter on the same script with the same environment, from
a scratch working directory, so that `python -m kelvorine` finds the installed package and never
the source tree next to the benchmarks.
"""

from __future__ import annotations

import os
import subprocess
import sys
from dataclasses import dataclass, field
from pathlib import Path

BENCHMARKS = Path(__file__).resolve().parent.parent
# On PYTHONPATH for the floor: its sitecustomize installs the floor hook as the interpreter starts.
FLOOR_SITE = BENCHMARKS / "floor" / "site"

# Variables that would change what a run does if they leaked in from the caller's shell.
_SCRUBBED_PREFIXES = ("KELVORINE_", "__KELVORINE_")
_SCRUBBED = {"LD_PRELOAD", "PYTHONSTARTUP", "PYTHONPROFILEIMPORTTIME"}


@dataclass
class Configuration:
    name: str
    description: str
    prefix: list[str]  # argv before the script path
    env: dict[str, str] = field(default_factory=dict)
    # A fresh directory per run for report output; the run's KELVORINE_OUTPUT_PATH points into it.
    wants_output_dir: bool = False
    # A line the run must print on standard error (the profiler's word that it started).
    expected_in_stderr: str | None = None

    def argv(self, script: Path, args: list[str]) -> list[str]:
        return [*self.prefix, str(script), *args]


def base_environment(scale: float) -> dict[str, str]:
    env = {
        k: v
        for k, v in os.environ.items()
        if k not in _SCRUBBED and not k.startswith(_SCRUBBED_PREFIXES)
    }
    env["KELVORINE_BENCH_SCALE"] = repr(scale)
    # Same string hashing in every run, so every configuration does exactly the same work.
    env["PYTHONHASHSEED"] = "0"
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return env


def plain(python: str) -> Configuration:
    return Configuration("plain", "the interpreter alone", [python])


def floor(python: str) -> Configuration:
    path = os.pathsep.join(p for p in (str(FLOOR_SITE), os.environ.get("PYTHONPATH")) if p)
    return Configuration(
        "floor", "a do-nothing frame-evaluation hook", [python], env={"PYTHONPATH": path}
    )


# Profiled runs log their configuration, so that a run in which the profiler did not start (its
# start-up hook missing, say) fails instead of passing as a fast profiled run.
_PROFILER_STARTED = {"KELVORINE_LOG": "kelvorine::configuration=debug"}
PROFILER_STARTED_LINE = "Loaded configuration: parent process"


def profiled(python: str) -> Configuration:
    return Configuration(
        "profiled",
        "kelvorine run --multiple-jobs (allocation interception, stacks read when needed, no job)",
        [python, "-m", "kelvorine", "run", "--multiple-jobs"],
        env=dict(_PROFILER_STARTED),
        expected_in_stderr=PROFILER_STARTED_LINE,
    )


def job(python: str) -> Configuration:
    return Configuration(
        "job",
        "kelvorine run (one job with sampling, writing a report at exit)",
        [python, "-m", "kelvorine", "run"],
        env={"KELVORINE_OPEN_BROWSER": "no", **_PROFILER_STARTED},
        wants_output_dir=True,
        expected_in_stderr=PROFILER_STARTED_LINE,
    )


def job_hook(python: str) -> Configuration:
    # The same job with Python call stacks kept by the frame-evaluation hook instead of read from
    # the interpreter's frame chains (the default).
    return Configuration(
        "job-hook",
        "kelvorine run with KELVORINE_FRAMES=hook (the same job, stacks kept by the frame hook)",
        [python, "-m", "kelvorine", "run"],
        env={"KELVORINE_OPEN_BROWSER": "no", "KELVORINE_FRAMES": "hook", **_PROFILER_STARTED},
        wants_output_dir=True,
        expected_in_stderr=PROFILER_STARTED_LINE,
    )


def sampled(python: str) -> Configuration:
    return Configuration(
        "sampled",
        "kelvorine run, no report (one job: sampling every 47 ms)",
        [python, "-m", "kelvorine", "run"],
        env={"KELVORINE_NO_REPORT": "1", **_PROFILER_STARTED},
        expected_in_stderr=PROFILER_STARTED_LINE,
    )


def unsampled(python: str) -> Configuration:
    # The internal switch __KELVORINE_NO_SAMPLING=1 starts jobs without their sampling thread.
    return Configuration(
        "unsampled",
        "the same with sampling switched off (__KELVORINE_NO_SAMPLING=1)",
        [python, "-m", "kelvorine", "run"],
        env={"KELVORINE_NO_REPORT": "1", "__KELVORINE_NO_SAMPLING": "1", **_PROFILER_STARTED},
        expected_in_stderr=PROFILER_STARTED_LINE,
    )


FACTORIES = {
    "plain": plain,
    "floor": floor,
    "profiled": profiled,
    "job": job,
    "job-hook": job_hook,
    "sampled": sampled,
    "unsampled": unsampled,
}
DEFAULT = ["plain", "floor", "profiled"]
NEEDS_PROFILER = {"profiled", "job", "job-hook", "sampled", "unsampled"}


def probe_profiler(python: str, cwd: Path) -> str | None:
    """None when `python -m kelvorine run` can work, else a message saying why not."""
    probe = (
        "import kelvorine.launcher, kelvorine._library as l; "
        "import os, sys; p = l.library_path(); "
        "sys.exit(0 if os.path.exists(p) else 'extension library not found: ' + str(p))"
    )
    result = subprocess.run(
        [python, "-c", probe],
        cwd=cwd,
        env=base_environment(1.0),
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        check=False,
    )
    if result.returncode == 0:
        return None
    lines = [line for line in result.stderr.strip().splitlines() if line.strip()]
    reason = lines[-1] if lines else f"exit status {result.returncode}"
    return (
        f"the profiler is not usable from {python}: {reason}\n"
        "    install it first: pip install . (from the repository root)"
    )


def floor_build_check(python: str) -> str | None:
    """Build the floor hook before timing anything (None on success, else the error)."""
    result = subprocess.run(
        [python, str(BENCHMARKS / "floor" / "floor_build.py")],
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        check=False,
    )
    if result.returncode == 0:
        return None
    return "building the floor hook failed:\n" + (result.stderr or result.stdout).strip()


def default_python() -> str:
    return sys.executable
