"""Start-up: how much longer `kelvorine run` takes than `python` on a script that does nothing.

Whole processes, timed from spawn to exit, interleaved (python, kelvorine run --multiple-jobs,
kelvorine run, python, ...) after untimed warm-up rounds; the medians and their differences from
`python` are what run.py prints on its start-up line. The difference holds the launcher's own
interpreter, the re-executed interpreter's start-up hook, the profiler's initialisation and its
work at exit.
"""

from __future__ import annotations

import resource
import statistics
import subprocess
import time
from dataclasses import dataclass, field
from pathlib import Path


def kelvorine_command(python: str) -> list[str]:
    """The `kelvorine` command installed with `python`, as a user runs it."""
    script = Path(python).parent / "kelvorine"
    return [str(script)] if script.is_file() else [python, "-m", "kelvorine"]


@dataclass
class StartupResult:
    rounds: int
    wall: dict[str, list[float]] = field(default_factory=dict)
    # User + system time of the process and what it waited for: less disturbed by a busy machine.
    cpu: dict[str, list[float]] = field(default_factory=dict)
    problems: list[str] = field(default_factory=list)

    def median_ms(self, name: str, kind: str = "wall") -> float:
        return statistics.median(getattr(self, kind)[name]) * 1e3

    def line(self) -> str:
        base, base_cpu = self.median_ms("python"), self.median_ms("python", "cpu")
        parts = [f"python {base:.1f} ms"]
        for name in self.wall:
            if name != "python":
                value, cpu = self.median_ms(name), self.median_ms(name, "cpu")
                parts.append(f"{name} {value:.1f} ms (+{value - base:.1f} ms, CPU +{cpu - base_cpu:.1f} ms)")
        return f"start-up, empty script, median of {self.rounds}: " + "; ".join(parts)

    def to_json(self) -> dict:
        base, base_cpu = self.median_ms("python"), self.median_ms("python", "cpu")
        others = [name for name in self.wall if name != "python"]
        return {
            "rounds": self.rounds,
            "wall_seconds": self.wall,
            "cpu_seconds": self.cpu,
            "median_ms": {name: self.median_ms(name) for name in self.wall},
            "overhead_ms": {name: self.median_ms(name) - base for name in others},
            "cpu_overhead_ms": {name: self.median_ms(name, "cpu") - base_cpu for name in others},
            "problems": self.problems,
        }


def _children_cpu() -> float:
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def measure_startup(python: str, cwd: Path, env: dict[str, str], rounds: int, warmup: int,
                    timeout: float = 60.0) -> StartupResult:
    script = cwd / "empty_startup_script.py"
    script.write_text("")
    kelvorine = kelvorine_command(python)
    commands = {
        "python": [python, str(script)],
        "kelvorine run --multiple-jobs": [*kelvorine, "run", "--multiple-jobs", str(script)],
        # Start-up only: without --no-report the run would also write a report at exit into a new
        # directory of its own.
        "kelvorine run": [*kelvorine, "run", "--no-report", str(script)],
    }
    result = StartupResult(rounds, {name: [] for name in commands}, {name: [] for name in commands})
    for index in range(warmup + rounds):
        for name, command in commands.items():
            cpu_before = _children_cpu()
            started = time.perf_counter()
            run = subprocess.run(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                 capture_output=True, text=True, timeout=timeout, check=False)
            elapsed = time.perf_counter() - started
            cpu = _children_cpu() - cpu_before
            if run.returncode != 0:
                tail = run.stderr.strip().splitlines()[-1:] or [""]
                result.problems.append(f"{name}: exited with status {run.returncode} {tail[0]}")
                return result
            if index >= warmup:
                result.wall[name].append(elapsed)
                result.cpu[name].append(cpu)
    return result
