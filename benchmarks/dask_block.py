"""The cost of `kelvorine.dask.profile` on a Dask computation.

Starts a scheduler and N workers on the loopback interface, every worker under
`kelvorine run --multiple-jobs -m distributed.cli.dask_worker` (so both cases run on profiled
workers: what is measured is the block), and runs the same computation from a client here, in
turns: plainly, then inside `with kelvorine.dask.profile(client, DIR)`, and so on. Each round of
the block covers the whole block (its start on every worker, the computation, every worker's report
written, sent back and the cluster page written). Prints the median of each and their ratio, and
the block's fixed part (an empty block) beside them.

    python benchmarks/dask_block.py [--workers 2] [--tasks 200] [--rounds 5]

The computation: `--tasks` tasks, each allocating 8 MiB and computing for about 20 ms, and a sum
of their results.
"""

from __future__ import annotations

import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

TASK_SOURCE = '''
def work(i):
    """8 MiB allocated and touched, then about 20 ms of arithmetic."""
    block = bytearray(8 * 1024 * 1024)
    block[::4096] = b"x" * len(block[::4096])
    total = 0
    for k in range(60000):
        total += (k * i) % 7
    return total + block.count(b"x")
'''


def _task():
    namespace = {"__name__": "kelvorine_dask_benchmark_tasks"}  # travels by value
    exec(compile(TASK_SOURCE, "dask_benchmark_tasks.py", "exec"), namespace)
    return namespace["work"]


def _clean_env(tmpdir: str) -> dict:
    env = {k: v for k, v in os.environ.items() if not k.startswith(("KELVORINE_", "__KELVORINE_")) and k != "LD_PRELOAD"}
    env["TMPDIR"] = tmpdir
    return env


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--tasks", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--timeout", type=float, default=300.0, help="seconds allowed for the cluster to start")
    args = parser.parse_args(argv)

    import distributed

    import kelvorine.dask

    work = _task()
    processes = []
    with tempfile.TemporaryDirectory(prefix="kelvorine-dask-bench-") as scratch:
        env = _clean_env(scratch)
        scheduler_file = Path(scratch) / "scheduler.json"
        launcher = [str(Path(sys.executable).parent / "kelvorine")]
        common = ["--scheduler-file", str(scheduler_file)]
        try:
            processes.append(subprocess.Popen(
                [sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0",
                 "--no-dashboard", *common],
                env=env, cwd=scratch, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True))
            deadline = time.monotonic() + args.timeout
            while not scheduler_file.exists() or not scheduler_file.read_text().strip().endswith("}"):
                if time.monotonic() > deadline:
                    raise SystemExit("the scheduler did not start")
                time.sleep(0.05)
            for n in range(args.workers):
                processes.append(subprocess.Popen(
                    [*launcher, "run", "--multiple-jobs", "-m", "distributed.cli.dask_worker", *common,
                     "--name", f"w{n}", "--host", "127.0.0.1", "--nworkers", "1", "--nthreads", "1",
                     "--no-dashboard"],
                    env=env, cwd=scratch, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                    start_new_session=True))
            client = distributed.Client(scheduler_file=str(scheduler_file), timeout=args.timeout)
            client.wait_for_workers(args.workers, timeout=args.timeout)

            def compute() -> int:
                return sum(client.gather(client.map(work, range(args.tasks), pure=False)))

            expected = compute()  # warm-up: imports and connections on every worker
            times: dict = {"plain": [], "block": [], "empty block": []}
            for round_number in range(args.rounds):
                start = time.perf_counter()
                assert compute() == expected
                times["plain"].append(time.perf_counter() - start)

                start = time.perf_counter()
                with kelvorine.dask.profile(client, Path(scratch) / f"block-{round_number}") as report:
                    assert compute() == expected
                times["block"].append(time.perf_counter() - start)
                assert len(report.workers) == args.workers, report.problems

                start = time.perf_counter()
                with kelvorine.dask.profile(client, Path(scratch) / f"empty-{round_number}"):
                    pass
                times["empty block"].append(time.perf_counter() - start)
                print(f"round {round_number + 1}: " + ", ".join(f"{k} {v[-1]:.3f} s" for k, v in times.items()),
                      file=sys.stderr, flush=True)
            client.close()
        finally:
            for process in processes:
                try:
                    os.killpg(process.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                process.wait()

    medians = {name: statistics.median(values) for name, values in times.items()}
    spread = max((max(v) - min(v)) / statistics.median(v) for v in times.values())
    print(f"{args.tasks} tasks (8 MiB, ~20 ms each) on {args.workers} profiled worker(s), "
          f"median of {args.rounds} interleaved round(s); spread {spread:.2f}")
    for name, value in medians.items():
        print(f"  {name:<12} {value:8.3f} s")
    print(f"  block/plain  {medians['block'] / medians['plain']:8.3f}")
    print(json.dumps({"medians_s": medians, "ratio_block_plain": medians["block"] / medians["plain"]}))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
