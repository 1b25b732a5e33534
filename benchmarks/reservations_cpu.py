"""The price of measuring reservations: a profiled program that holds 64 reservations of 1 GiB each
(MAP_NORESERVE, 4 MiB touched in each) against the same program without them, in the same run.

Reservations count by their resident pages, which the sampling thread measures with mincore at
every tick (src/reservations/resident_measurer.hpp). Each program runs under `kelvorine run` (one
job, no report), makes its reservations (or not), then times a fixed piece of Python work (small
objects, dicts, lists; its thread's CPU time) and reads the CPU clock of the sampling thread ("PerformanceTrac") over it.
The work keeps changing the resident set size (a 4 MiB buffer every 1000 iterations), which is
the measurer's worst case: it cannot skip a pass. Prints the medians of both figures and their ratios with/without reservations, next to the plain
interpreter's time for the same work:

    python benchmarks/reservations_cpu.py [--rounds N] [--work N] [--reservations N]
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap

PROGRAM = textwrap.dedent(
    """
    import ctypes, json, os, sys, time

    reservations, work = int(sys.argv[1]), int(sys.argv[2])
    MiB = 1 << 20
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
    libc.mmap.restype = ctypes.c_void_p
    held = []
    for _ in range(reservations):  # PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE
        address = libc.mmap(None, 1024 * MiB, 3, 0x22 | 0x4000, -1, 0)
        ctypes.memset(address, 1, 4 * MiB)
        held.append(address)

    def sampler_tid():
        for tid in os.listdir("/proc/self/task"):
            with open(f"/proc/self/task/{tid}/comm") as comm:
                if comm.read().strip() == "PerformanceTrac":
                    return int(tid)
        return None

    def cpu_ns(tid):
        return 0 if tid is None else time.clock_gettime_ns(ctypes.c_int((~tid << 3) | 6).value)

    def python_work(n):
        # Small objects, and every 1000 iterations a 4 MiB buffer mapped, written and unmapped: the
        # resident set keeps changing, so the measurer cannot skip a pass for an unchanged one.
        total = 0
        for i in range(n):
            d = {"a": [i] * 8, "b": str(i)}
            total += len(d["a"]) + len(d["b"])
            if i % 1000 == 0:
                total += len(bytearray(4 * MiB))
        return total

    tid = sampler_tid()
    start_cpu, start, start_own = cpu_ns(tid), time.perf_counter_ns(), time.thread_time_ns()
    python_work(work)
    elapsed, cpu = time.perf_counter_ns() - start, cpu_ns(tid) - start_cpu
    print(json.dumps({"work_ns": elapsed, "work_cpu_ns": time.thread_time_ns() - start_own, "sampler_cpu_ns": cpu}))
    """
)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--work", type=int, default=2_000_000, help="iterations of the timed Python work")
    parser.add_argument("--reservations", type=int, default=64, help="reservations of 1 GiB each")
    parser.add_argument("--python", default=sys.executable)
    args = parser.parse_args(argv)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("KELVORINE_", "__KELVORINE_")) and k != "LD_PRELOAD"}
    env["KELVORINE_NO_REPORT"] = "1"
    configs = {
        "plain": lambda script: [args.python, script, "0", str(args.work)],
        "profiled": lambda script: [args.python, "-m", "kelvorine", "run", script, "0", str(args.work)],
        "profiled + reservations": lambda script: [args.python, "-m", "kelvorine", "run", script,
                                                   str(args.reservations), str(args.work)],
    }
    results: dict[str, list[dict]] = {name: [] for name in configs}
    with tempfile.TemporaryDirectory(prefix="kelvorine-reservations-") as scratch:
        script = os.path.join(scratch, "reserving.py")
        with open(script, "w") as f:
            f.write(PROGRAM)
        for _ in range(args.rounds):  # interleaved, so slow moments of the machine spread evenly
            for name, command in configs.items():
                run = subprocess.run(command(script), cwd=scratch, env=env, capture_output=True, text=True, check=False)
                if run.returncode != 0:
                    print(f"{name}: failed with status {run.returncode}\n{run.stderr}", file=sys.stderr)
                    return 1
                results[name].append(json.loads(run.stdout.strip().splitlines()[-1]))
    # The work's CPU time on its own thread: on a shared machine its wall time mostly measures waits.
    work = {name: statistics.median(r["work_cpu_ns"] for r in rows) / 1e6 for name, rows in results.items()}
    sampler = {name: statistics.median(r["sampler_cpu_ns"] / r["work_ns"] for r in rows) for name, rows in results.items()}
    print(f"{args.reservations} reservations of 1 GiB (4 MiB touched in each), medians of {args.rounds} rounds")
    print(f"{'configuration':<25} {'work cpu ms':>12} {'/ plain':>8} {'sampler cpu/wall':>17}")
    for name in configs:
        print(f"{name:<25} {work[name]:>12.1f} {work[name] / work['plain']:>7.3f}x {sampler[name]:>16.3%}")
    print(f"with / without reservations: work {work['profiled + reservations'] / work['profiled']:.3f}x, "
          f"sampling thread CPU {sampler['profiled + reservations'] / sampler['profiled']:.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
