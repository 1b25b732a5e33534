"""CPU time of the sampling thread in a real profiled process.

Runs a small program under `kelvorine run` (one job, no report) that starts N Python threads
(sleeping 30 calls deep) and, except in the idle case, 20 native threads (no Python code), then
reads the CPU clock of the thread named "PerformanceTrac" (the sampler; the kernel keeps 15
bytes of a name) over a measuring window. Prints, per case, the sampler's CPU time per second of
wall time (its share of one core) and per tick (one tick every 47 ms, the 1 ms sleep steps
included), next to a baseline measured in the same run: a thread of a plain interpreter that only
sleeps in 1 ms steps (clock_nanosleep through ctypes), which is what the sampler's schedule does
between ticks.

    python benchmarks/sampler_cpu.py [--seconds S] [--python PATH] [--frames chain|hook]

`--frames hook` runs the profiled program with KELVORINE_FRAMES=hook (call stacks kept by the frame
hook instead of read from the interpreter's frame chains, the default).
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import textwrap

PROGRAM = textwrap.dedent(
    """
    import ctypes, json, os, sys, threading, time

    python_threads, native_threads, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])

    def nest(depth):
        if depth:
            nest(depth - 1)
        else:
            time.sleep(3600)

    for _ in range(python_threads):
        threading.Thread(target=nest, args=(30,), daemon=True).start()
    libc = ctypes.CDLL(None)
    for _ in range(native_threads):  # threads that only wait in pause(), started from C
        handle = ctypes.c_ulong()
        libc.pthread_create(ctypes.byref(handle), None, ctypes.cast(libc.pause, ctypes.c_void_p), None)

    def sampler_tid():
        for tid in os.listdir("/proc/self/task"):
            with open(f"/proc/self/task/{tid}/comm") as comm:
                if comm.read().strip() == "PerformanceTrac":
                    return int(tid)
        raise SystemExit("no sampling thread")

    def cpu_ns(tid):
        # The thread's CPU clock: clockid = (~tid << 3) | 6 (per-thread, scheduler clock).
        return time.clock_gettime_ns(ctypes.c_int((~tid << 3) | 6).value)

    time.sleep(1.0)  # threads started, first ticks done
    tid = sampler_tid()
    start_cpu, start_wall = cpu_ns(tid), time.monotonic_ns()
    time.sleep(seconds)
    cpu, wall = cpu_ns(tid) - start_cpu, time.monotonic_ns() - start_wall
    print(json.dumps({"cpu_ns": cpu, "wall_ns": wall}))
    """
)

BASELINE = textwrap.dedent(
    """
    import ctypes, json, sys, time

    class Timespec(ctypes.Structure):
        _fields_ = [("tv_sec", ctypes.c_long), ("tv_nsec", ctypes.c_long)]

    libc = ctypes.CDLL(None)
    step = Timespec(0, 1_000_000)
    seconds = float(sys.argv[1])
    start_cpu, start_wall = time.thread_time_ns(), time.monotonic_ns()
    while time.monotonic_ns() - start_wall < seconds * 1e9:
        libc.clock_nanosleep(1, 0, ctypes.byref(step), None)  # CLOCK_MONOTONIC, relative
    print(json.dumps({"cpu_ns": time.thread_time_ns() - start_cpu, "wall_ns": time.monotonic_ns() - start_wall}))
    """
)

CASES = [("idle job", 0, 0), ("1 + 20 native", 1, 20), ("10 + 20 native", 10, 20), ("50 + 20 native", 50, 20)]


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=10.0, help="measuring window per case")
    parser.add_argument("--python", default=sys.executable)
    parser.add_argument("--frames", choices=["chain", "hook"], default="chain", help="KELVORINE_FRAMES of the profiled runs")
    args = parser.parse_args(argv)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("KELVORINE_", "__KELVORINE_")) and k != "LD_PRELOAD"}
    env["KELVORINE_NO_REPORT"] = "1"
    env["KELVORINE_FRAMES"] = args.frames
    rows = []
    with tempfile.TemporaryDirectory(prefix="kelvorine-sampler-cpu-") as scratch:
        script = os.path.join(scratch, "sampled.py")
        with open(script, "w") as f:
            f.write(PROGRAM)
        baseline = os.path.join(scratch, "baseline.py")
        with open(baseline, "w") as f:
            f.write(BASELINE)
        for name, python_threads, native_threads in [("1 ms sleeps only", None, None), *CASES]:
            if python_threads is None:
                command = [args.python, baseline, str(args.seconds)]
            else:
                command = [args.python, "-m", "kelvorine", "run", script, str(python_threads),
                           str(native_threads), str(args.seconds)]
            result = subprocess.run(command, cwd=scratch, env=env, capture_output=True, text=True, check=False)
            if result.returncode != 0:
                print(f"{name}: failed with status {result.returncode}\n{result.stderr}", file=sys.stderr)
                return 1
            data = json.loads(result.stdout.strip().splitlines()[-1])
            share = data["cpu_ns"] / data["wall_ns"]
            ticks = data["wall_ns"] / 47e6
            rows.append((name, share, data["cpu_ns"] / ticks / 1000))
    print("Sampling thread CPU time (Python threads + native threads), against 1 ms sleeps alone")
    print(f"{'case':<17} {'cpu / wall':>11} {'us per tick':>12} {'/ baseline':>11}")
    base = rows[0][1]
    for name, share, per_tick in rows:
        print(f"{name:<17} {share:>11.3%} {per_tick:>12.1f} {share / base:>10.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
