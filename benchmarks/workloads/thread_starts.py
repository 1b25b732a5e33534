"""Short-lived Python threads started and joined one after another: the price of a thread's
creation and start (pthread_create) and of its end."""

import os
import threading

from _timing import run_timed  # the workloads' own helper, next to this file

SCALE = float(os.environ.get("KELVORINE_BENCH_SCALE", "1"))


def work(results, index):
    results[index] = sum(range(index % 50))


def main():
    count = max(10, round(40_000 * SCALE))
    results = [0] * count
    for index in range(count):
        thread = threading.Thread(target=work, args=(results, index))
        thread.start()
        thread.join()
    print(count, sum(results))


if __name__ == "__main__":
    run_timed(main)
