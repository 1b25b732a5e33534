#!/usr/bin/env python3
"""Overhead of profiling, measured side by side.

Runs each workload plainly, on the floor (a do-nothing frame-evaluation hook) and under the
profiler, interleaved, and prints the median wall times and their ratios. See README.md.

    python benchmarks/run.py --quick          # a development run, under a minute
    python benchmarks/run.py --full           # a few seconds per workload and run
    python benchmarks/run.py --micro          # micro-benchmarks of the hot paths
"""

from __future__ import annotations

import argparse
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from benchlib import configs as configurations  # noqa: E402
from benchlib import measure, report  # noqa: E402
from benchlib import startup as startup_benchmark  # noqa: E402

WORKLOADS = Path(__file__).resolve().parent / "workloads"

# scale: multiplies each workload's amount of work (1.0 = a few seconds plainly).
# startup_rounds: timed runs of each command on the empty script for the start-up line.
MODES = {
    "quick": {"scale": 0.04, "warmup": 1, "repetitions": 5, "startup_rounds": 20},
    "full": {"scale": 1.0, "warmup": 1, "repetitions": 5, "startup_rounds": 50},
}


def available_workloads() -> dict[str, Path]:
    return {p.stem: p for p in sorted(WORKLOADS.glob("*.py")) if not p.name.startswith("_")}


def first_doc_line(path: Path) -> str:
    parts = path.read_text().split('"""')
    return parts[1].strip().splitlines()[0] if len(parts) > 2 else ""


def split_list(values: list[str] | None) -> list[str]:
    out = []
    for value in values or []:
        out += [item.strip() for item in value.split(",") if item.strip()]
    return out


def parse_args(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        description="Measure the profiler's overhead against plain runs and the floor hook.",
    )
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--quick", action="store_true", help="short workloads, 5 repetitions (default)")
    mode.add_argument("--full", action="store_true", help="full-size workloads, 5 repetitions")
    parser.add_argument("--micro", action="store_true", help="run the micro-benchmarks instead")
    parser.add_argument(
        "-w", "--workloads", action="append", metavar="NAMES",
        help="comma-separated workloads to run, by name (see --list) or as paths to .py files "
        "(default: all)",
    )
    parser.add_argument(
        "-c", "--configs", action="append", metavar="NAMES",
        help="comma-separated configurations: plain, floor, profiled, job "
        f"(default: {','.join(configurations.DEFAULT)}; plain is always included)",
    )
    parser.add_argument("-n", "--repetitions", type=int, help="timed runs per configuration")
    parser.add_argument("--warmup", type=int, help="untimed rounds before the timed ones")
    parser.add_argument("--scale", type=float, help="work multiplier (1.0 = full size)")
    parser.add_argument(
        "--startup-rounds", type=int,
        help="timed runs of python and kelvorine run on an empty script (0: no start-up line)",
    )
    parser.add_argument("--timeout", type=float, default=600.0, help="seconds allowed per run")
    parser.add_argument("--python", default=sys.executable, help="interpreter to benchmark")
    parser.add_argument("--json", type=Path, metavar="FILE", help="also save the results here")
    parser.add_argument(
        "--native-build-dir", type=Path,
        default=Path(__file__).resolve().parent.parent / "build" / "bench-native",
        help="CMake build directory for the native micro-benchmarks (--micro)",
    )
    parser.add_argument("--list", action="store_true", help="list the workloads and exit")
    parser.add_argument("-q", "--quiet", action="store_true", help="no per-run progress lines")
    args = parser.parse_args(argv)
    settings = MODES["full" if args.full else "quick"]
    for key, value in settings.items():
        if getattr(args, key) is None:
            setattr(args, key, value)
    if args.repetitions < 1 or args.warmup < 0 or args.scale <= 0 or args.startup_rounds < 0:
        parser.error("--repetitions must be at least 1, --warmup and --startup-rounds at least 0, "
                     "--scale positive")
    return args


def main(argv: list[str]) -> int:
    args = parse_args(argv)
    sys.stdout.reconfigure(line_buffering=True)  # keep results and progress lines in order
    workloads = available_workloads()
    if args.list:
        for name, path in workloads.items():
            print(f"{name:<14} {first_doc_line(path)}")
        return 0

    def progress(message: str) -> None:
        if not args.quiet:
            print(message, file=sys.stderr, flush=True)

    if args.micro:
        from benchlib import micro

        return micro.main(args, progress)

    selected = split_list(args.workloads) or list(workloads)
    # A path to a script of your own works as a workload too.
    for name in selected:
        if name not in workloads and name.endswith(".py") and Path(name).is_file():
            workloads[name] = Path(name).resolve()
    unknown = [name for name in selected if name not in workloads]
    if unknown:
        print(f"unknown workload(s): {', '.join(unknown)}; known: {', '.join(workloads)}",
              file=sys.stderr)
        return 2
    explicit = split_list(args.configs)
    wanted = explicit or list(configurations.DEFAULT)
    bad = [name for name in wanted if name not in configurations.FACTORIES]
    if bad:
        print(f"unknown configuration(s): {', '.join(bad)}; known: "
              f"{', '.join(configurations.FACTORIES)}", file=sys.stderr)
        return 2
    if "plain" not in wanted:
        wanted.insert(0, "plain")  # the reference for outputs and ratios
    wanted = list(dict.fromkeys(wanted))

    with tempfile.TemporaryDirectory(prefix="kelvorine-bench-") as scratch:
        cwd = Path(scratch)
        skipped: dict[str, str] = {}
        if "floor" in wanted:
            error = configurations.floor_build_check(args.python)
            if error:
                print(f"\n*** {error}\n", file=sys.stderr)
                return 2
        if configurations.NEEDS_PROFILER & set(wanted):
            reason = configurations.probe_profiler(args.python, cwd)
            if reason:
                for name in configurations.NEEDS_PROFILER & set(wanted):
                    skipped[name] = reason
                    wanted.remove(name)
                print(f"\n*** skipping {', '.join(sorted(skipped))}: {reason}\n", file=sys.stderr)
                if configurations.NEEDS_PROFILER & set(explicit):
                    return 2  # asked for by name: not measuring it is a failure
        configs = [configurations.FACTORIES[name](args.python) for name in wanted]
        env = configurations.base_environment(args.scale)

        startup = None
        if args.startup_rounds and not skipped:
            progress(f"start-up: {args.startup_rounds} round(s) on an empty script")
            startup = startup_benchmark.measure_startup(
                args.python, cwd, env, args.startup_rounds, warmup=max(1, args.warmup), timeout=args.timeout
            )

        progress(
            f"{len(selected)} workload(s) x {len(configs)} configuration(s), scale {args.scale}, "
            f"{args.warmup} warm-up + {args.repetitions} timed round(s)"
        )
        results = []
        for name in selected:
            results.append(
                measure.measure_workload(
                    name, workloads[name], configs, env, cwd,
                    args.warmup, args.repetitions, args.timeout, progress,
                )
            )

    names = [config.name for config in configs]
    print()
    print(f"Median time of {args.repetitions} run(s) per configuration, scale {args.scale}, measured "
          "inside each program\n(its own work, without start-up; (wall): whole runs, for a workload "
          "that does not report its time);\nspread = (max - min) / median, worst configuration")
    for config in configs:
        print(f"  {config.name:<9} {config.description}")
    for name, reason in skipped.items():
        print(f"  {name:<9} SKIPPED: {reason.splitlines()[0]}")
    print()
    if startup is not None and not startup.problems:
        print(startup.line())
    elif startup is None:
        print("start-up: not measured" + (" (the profiler is not usable)" if skipped else ""))
    print()
    print(report.format_table(results, names))

    problems = [problem for result in results for problem in result.problems]
    if startup is not None:
        problems += [measure.Problem("start-up", "empty-script", message) for message in startup.problems]
    if args.json:
        settings = {
            "scale": args.scale, "warmup": args.warmup, "repetitions": args.repetitions,
            "startup_rounds": args.startup_rounds, "python": args.python, "workloads": selected,
        }
        record = report.to_json(
            results, names, settings, skipped, startup=startup.to_json() if startup else None
        )
        report.write_json(args.json, record)
        print(f"\nresults saved to {args.json}")
    if problems:
        print("\n" + "!" * 72, file=sys.stderr)
        print(f"!!! {len(problems)} run(s) FAILED or printed a different result:", file=sys.stderr)
        for problem in problems:
            print(f"!!! {problem.workload}/{problem.configuration}: {problem.message}",
                  file=sys.stderr)
        print("!" * 72, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
