"""Lists grown one append at a time: the interpreter grows each list's item array with realloc
(by about an eighth each time), so a long list reaches the allocator's realloc many times, up to
blocks of hundreds of MiB."""

import os

from _timing import run_timed  # the workloads' own helper, next to this file

SCALE = float(os.environ.get("KELVORINE_BENCH_SCALE", "1"))


def main():
    length = max(1000, round(20_000_000 * SCALE))
    total = 0
    for round_ in range(3):
        items = []
        append = items.append
        for i in range(length):
            append(i & 255)
        total += len(items) + items[-1] + round_
        del items
    print(length, total)


if __name__ == "__main__":
    run_timed(main)
