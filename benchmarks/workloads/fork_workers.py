"""A parent that forks worker processes with multiprocessing and combines their results."""

import multiprocessing
import os

from _timing import run_timed  # the workloads' own helper, next to this file

SCALE = float(os.environ.get("KELVORINE_BENCH_SCALE", "1"))


def task(seed):
    # Allocation- and call-heavy, so each child has work for the profiler to follow.
    values = [(seed * 7919 + i * 104729) % 65521 for i in range(40_000)]
    table = {v: i for i, v in enumerate(values)}
    return sum(sorted(table)[::97]) % 1_000_003


def main():
    tasks = max(2, round(300 * SCALE))
    context = multiprocessing.get_context("fork")
    with context.Pool(processes=2) as pool:
        # Order of results follows the order of tasks whatever order the workers finish in.
        results = pool.map(task, range(tasks), chunksize=1)
    print(tasks, sum(results), results[:4])


if __name__ == "__main__":
    run_timed(main)
