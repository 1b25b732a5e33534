"""A multiprocessing.Pool(4) with the "fork" start method whose tasks allocate and compute: every
worker's allocations travel to the parent over the IPC connection while the parent waits."""

import multiprocessing
import os

from _timing import run_timed  # the workloads' own helper, next to this file

SCALE = float(os.environ.get("KELVORINE_BENCH_SCALE", "1"))


def task(seed):
    # Buffers of several sizes (heap and mappings), lists and dicts, and some arithmetic on them.
    blocks = [bytes(64 * 1024 * (1 + (seed + i) % 16)) for i in range(24)]
    values = [(seed * 7919 + i * 104729) % 65521 for i in range(30_000)]
    table = {v: i for i, v in enumerate(values)}
    return (sum(len(b) for b in blocks) + sum(sorted(table)[::97])) % 1_000_003


def run_pool(start_method):
    tasks = max(4, round(400 * SCALE))
    context = multiprocessing.get_context(start_method)
    with context.Pool(processes=4) as pool:
        results = pool.map(task, range(tasks), chunksize=4)
    print(len(results), sum(results) % 1_000_003)


def main():
    run_pool("fork")


if __name__ == "__main__":
    run_timed(main)
