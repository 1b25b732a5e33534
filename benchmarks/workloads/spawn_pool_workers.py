"""The pool_workers tasks on a multiprocessing.Pool(4) with the "spawn" start method: every worker
is a fresh interpreter started by the parent, which the profiler starts once more with its library
preloaded; its allocations travel to the parent over the IPC connection."""

import multiprocessing
import os

from _timing import run_timed  # the workloads' own helper, next to this file
from pool_workers import task

SCALE = float(os.environ.get("KELVORINE_BENCH_SCALE", "1"))


def main():
    tasks = max(4, round(400 * SCALE))
    context = multiprocessing.get_context("spawn")
    with context.Pool(processes=4) as pool:
        results = pool.map(task, range(tasks), chunksize=4)
    print(len(results), sum(results) % 1_000_003)


if __name__ == "__main__":
    run_timed(main)
