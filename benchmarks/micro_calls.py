#!/usr/bin/env python3
"""Python-level micro-benchmarks: the per-call price of the frame-evaluation hook and the
per-allocation price of the allocation replacements, plain vs floor vs profiled.

    python benchmarks/micro_calls.py [--number N] [--repeat R] [--rounds K] [--json FILE]

Each configuration runs this same file with --child in its own process (interleaved over K
rounds); the child times small statements with timeit and prints nanoseconds per statement.
"""

from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import sys
import tempfile
import timeit
from pathlib import Path

# name -> (statement, setup, what it shows)
BENCHES = {
    "empty_loop": ("pass", "", "the timing loop alone"),
    "call": ("f()", "def f(): return None", "one Python-to-Python call"),
    "call_args": ("g(1, 2, c=3)", "def g(a, b, c=0): return a", "a call with arguments"),
    "method": ("o.m()", "class C:\n    def m(self): return self\no = C()", "a method call"),
    "generator": ("next(it)", "def gen():\n    while True:\n        yield 1\nit = gen()",
                  "one generator step"),
    "alloc_small": ("[None] * 8", "", "a small object from the object allocator"),
    "alloc_1k": ("bytes(1024)", "", "a 1 KiB block from malloc (the counted path)"),
    "alloc_64k": ("bytearray(65536)", "", "a 64 KiB block: sampled often, free reported"),
    "realloc_grow": ("b += c", "b = bytearray(); c = bytes(100)",
                     "a bytearray grown by 100 bytes: realloc, mostly in place"),
    "thread_start_join": ("t = Thread(target=f); t.start(); t.join()",
                          "from threading import Thread\ndef f(): pass",
                          "a thread started and joined (pthread_create through the shim)"),
}

# Heavier statements run fewer times, so that each bench takes similar time.
DIVISORS = {"alloc_64k": 8, "thread_start_join": 500}


def child(number: int, repeat: int) -> int:
    results = {}
    for name, (statement, setup, _) in BENCHES.items():
        timer = timeit.Timer(statement, setup=setup)
        n = max(1, number // DIVISORS.get(name, 1))
        best = min(timer.repeat(repeat=repeat, number=n))
        results[name] = best / n * 1e9
    print(json.dumps(results))
    return 0


def parent(args: argparse.Namespace) -> int:
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    from benchlib import configs as configurations

    python = args.python
    wanted = ["plain", "floor", "profiled"]
    with tempfile.TemporaryDirectory(prefix="kelvorine-micro-") as scratch:
        cwd = Path(scratch)
        error = configurations.floor_build_check(python)
        if error:
            print(error, file=sys.stderr)
            return 2
        skipped = configurations.probe_profiler(python, cwd)
        if skipped:
            print(f"*** skipping profiled: {skipped}", file=sys.stderr)
            wanted.remove("profiled")
        configs = [configurations.FACTORIES[name](python) for name in wanted]
        env = configurations.base_environment(1.0)
        samples: dict[str, dict[str, list[float]]] = {c.name: {} for c in configs}
        script = Path(__file__).resolve()
        for _ in range(args.rounds):
            for config in configs:
                result = subprocess.run(
                    config.argv(script, ["--child", "--number", str(args.number),
                                         "--repeat", str(args.repeat)]),
                    cwd=cwd, env={**env, **config.env}, stdin=subprocess.DEVNULL,
                    capture_output=True, text=True, check=False,
                )
                if result.returncode != 0:
                    print(f"!!! micro_calls under {config.name} failed with status "
                          f"{result.returncode}:\n{result.stderr.strip()}", file=sys.stderr)
                    return 1
                # The profiler may add lines of its own; the JSON line is the child's last.
                values = json.loads(result.stdout.strip().splitlines()[-1])
                for name, value in values.items():
                    samples[config.name].setdefault(name, []).append(value)

    medians = {c: {b: statistics.median(v) for b, v in per.items()} for c, per in samples.items()}
    names = [c.name for c in configs]
    header = ["statement"] + [f"{n} ns" for n in names]
    ratio_pairs = [p for p in [("floor", "plain"), ("profiled", "plain"), ("profiled", "floor")]
                   if p[0] in names and p[1] in names]
    header += [f"{a}/{b}" for a, b in ratio_pairs]
    header += ["profiled-floor ns"] if ("profiled", "floor") in ratio_pairs else []
    rows = []
    for bench in BENCHES:
        row = [bench] + [f"{medians[n][bench]:.1f}" for n in names]
        row += [f"{medians[a][bench] / medians[b][bench]:.2f}x" for a, b in ratio_pairs]
        if ("profiled", "floor") in ratio_pairs:
            row.append(f"{medians['profiled'][bench] - medians['floor'][bench]:+.1f}")
        rows.append(row)
    widths = [max(len(r[i]) for r in [header, *rows]) for i in range(len(header))]
    print(f"Median over {args.rounds} round(s) of the best of {args.repeat} timeit repeats "
          f"(nanoseconds per statement, loop overhead included; empty_loop shows it)")
    for row in [header, ["-" * w for w in widths], *rows]:
        print("  ".join([row[0].ljust(widths[0])] +
                        [c.rjust(w) for c, w in zip(row[1:], widths[1:])]))
    if skipped:
        print(f"profiled: SKIPPED ({skipped.splitlines()[0]})")
    record = {"ns_per_statement": medians, "number": args.number, "repeat": args.repeat,
              "rounds": args.rounds, "skipped": skipped}
    if args.json:
        Path(args.json).write_text(json.dumps(record, indent=2) + "\n")
    args.record = record
    return 0


def parse_args(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--number", type=int, default=1_000_000, help="statements per timing")
    parser.add_argument("--repeat", type=int, default=5, help="timings per child (best kept)")
    parser.add_argument("--rounds", type=int, default=3, help="interleaved rounds of children")
    parser.add_argument("--python", default=sys.executable, help="interpreter to benchmark")
    parser.add_argument("--json", metavar="FILE", help="also save the results here")
    return parser.parse_args(argv)


def main(argv: list[str]) -> int:
    args = parse_args(argv)
    if args.number < 8 or args.repeat < 1 or args.rounds < 1:
        print("--number must be at least 8, --repeat and --rounds at least 1", file=sys.stderr)
        return 2
    return child(args.number, args.repeat) if args.child else parent(args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
