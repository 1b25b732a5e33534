"""A program that traces its own allocations with tracemalloc, keeping 10 frames per traceback.

Every traced allocation walks the Python stack, so this shows any frame the launcher would add
below the program's own, besides the frame hook's cost on the calls.
"""

import os
import tracemalloc

from _timing import run_timed  # the workloads' own helper, next to this file

SCALE = float(os.environ.get("KELVORINE_BENCH_SCALE", "1"))


def record(i):
    return {"id": i, "name": f"item-{i}", "tags": [i % 7, i % 11]}


def build(n):
    return [record(i) for i in range(n)]


def main():
    tracemalloc.start(10)
    rounds = max(1, round(10 * SCALE))
    total = 0
    for _ in range(rounds):
        total += sum(len(item["tags"]) for item in build(20_000))
    traced = len(tracemalloc.take_snapshot().traces) > 0
    tracemalloc.stop()
    print(rounds, total, traced)


if __name__ == "__main__":
    run_timed(main)
