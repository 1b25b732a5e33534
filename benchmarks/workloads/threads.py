"""Several Python threads at once, each doing call- and allocation-heavy work under the GIL."""

import os
import threading

from _timing import run_timed  # the workloads' own helper, next to this file

SCALE = float(os.environ.get("KELVORINE_BENCH_SCALE", "1"))
THREADS = 4


def collatz_steps(n):
    steps = 0
    while n != 1:
        n = n // 2 if n % 2 == 0 else 3 * n + 1
        steps += 1
    return steps


def work(index, count, results):
    words = {}
    longest = 0
    for n in range(1 + index, count * THREADS, THREADS):
        steps = collatz_steps(n)
        longest = max(longest, steps)
        words.setdefault(steps % 64, []).append(n)
    results[index] = (longest, sum(len(v) for v in words.values()))


def main():
    count = max(1, round(80_000 * SCALE))
    results = [None] * THREADS
    threads = [threading.Thread(target=work, args=(i, count, results)) for i in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print(THREADS, results)


if __name__ == "__main__":
    run_timed(main)
