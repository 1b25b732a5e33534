"""Large NumPy arrays created and freed: each array is a fresh memory mapping of tens of MiB."""

import os

import numpy as np

from _timing import run_timed  # the workloads' own helper, next to this file

SCALE = float(os.environ.get("KELVORINE_BENCH_SCALE", "1"))


def one_round(seed):
    # Integer arithmetic keeps the result exact and independent of summation order.
    a = np.arange(4_000_000, dtype=np.int64) * (seed + 1)
    b = np.ones(4_000_000, dtype=np.int64) * seed
    c = (a + b) % 1009
    d = np.concatenate([c, c[::-1]])
    e = np.sort(d[::3])
    checksum = int(e[::1000].sum()) + int(np.count_nonzero(d > 500))
    del a, b, c, d, e
    return checksum


def main():
    rounds = max(1, round(25 * SCALE))
    print(rounds, sum(one_round(seed) for seed in range(rounds)))


if __name__ == "__main__":
    run_timed(main)
