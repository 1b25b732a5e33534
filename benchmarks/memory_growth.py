#!/usr/bin/env python3
"""Resident memory over a long run, plainly and under the profiler, side by side.

Runs a workload that reports its own resident memory (by default `workloads/compiled_functions.py`,
which keeps compiling fresh functions) in several configurations at once, for the same number of
seconds, and prints each one's VmRSS at the times it reported, with the profiled runs' excess over
the plain run measured at the same moment:

    python benchmarks/memory_growth.py --seconds 600 --every 30
    python benchmarks/memory_growth.py -c plain,profiled,sampled --seconds 120

The workload must honour KELVORINE_BENCH_SECONDS and KELVORINE_BENCH_RSS_EVERY and print lines
"kelvorine-bench rss <seconds> <kB> <count>" on standard error.
"""

from __future__ import annotations

import argparse
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from benchlib import configs as configurations  # noqa: E402

WORKLOAD = Path(__file__).resolve().parent / "workloads" / "compiled_functions.py"
MARKER = "kelvorine-bench rss"


def parse(stderr: str) -> list[tuple[float, int, int]]:
    points = []
    for line in stderr.splitlines():
        if line.startswith(MARKER):
            seconds, kib, count = line[len(MARKER):].split()
            points.append((float(seconds), int(kib), int(count)))
    return points


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=60.0, help="length of each run")
    parser.add_argument("--every", type=float, default=10.0, help="seconds between memory readings")
    parser.add_argument("-c", "--configs", default="plain,sampled",
                        help="configurations run side by side (plain is always included)")
    parser.add_argument("-w", "--workload", type=Path, default=WORKLOAD)
    parser.add_argument("--python", default=sys.executable)
    args = parser.parse_args(argv)

    names = list(dict.fromkeys(["plain", *[n.strip() for n in args.configs.split(",") if n.strip()]]))
    env = configurations.base_environment(1.0)
    env["KELVORINE_BENCH_SECONDS"] = repr(args.seconds)
    env["KELVORINE_BENCH_RSS_EVERY"] = repr(args.every)
    runs = {}
    with tempfile.TemporaryDirectory(prefix="kelvorine-memory-") as scratch:
        for name in names:
            config = configurations.FACTORIES[name](args.python)
            run_env = {**env, **config.env}
            if config.wants_output_dir:
                run_env["KELVORINE_OUTPUT_PATH"] = str(Path(scratch) / name)
            runs[name] = subprocess.Popen(
                config.argv(args.workload.resolve(), []), cwd=scratch, env=run_env,
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            )
        results = {}
        failed = False
        for name, process in runs.items():
            stdout, stderr = process.communicate()
            results[name] = parse(stderr)
            if process.returncode != 0 or not results[name]:
                failed = True
                print(f"!!! {name}: exit status {process.returncode}\n{stderr[-2000:]}", file=sys.stderr)

    print(f"VmRSS in MB of {args.workload.name}, {args.seconds:g} s per run, all runs at once")
    header = f"{'seconds':>8}" + "".join(f"{name + ' MB':>14}{'(functions)':>13}" for name in names)
    header += "".join(f"{name + '-plain':>16}" for name in names[1:])
    print(header)
    rows = min(len(points) for points in results.values()) if results else 0
    for i in range(rows):
        plain_kib = results["plain"][i][1]
        line = f"{results['plain'][i][0]:>8.0f}"
        for name in names:
            _, kib, count = results[name][i]
            line += f"{kib / 1024:>14.1f}{count:>13}"
        for name in names[1:]:
            line += f"{(results[name][i][1] - plain_kib) / 1024:>+16.1f}"
        print(line)
    for name in names:
        if results.get(name):
            seconds, kib, count = results[name][-1]
            print(f"{name}: last reading at {seconds:.0f} s: {kib / 1024:.1f} MB after {count} functions")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
