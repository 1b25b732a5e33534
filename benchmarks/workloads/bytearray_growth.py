"""A bytearray grown by `+=` to 200 MiB, in chunks from a few bytes to 1 MiB: every growth past
its spare room reallocates the buffer, which the allocator extends in place or moves."""

import os

from _timing import run_timed  # the workloads' own helper, next to this file

SCALE = float(os.environ.get("KELVORINE_BENCH_SCALE", "1"))
MiB = 1 << 20


def main():
    target = max(MiB, round(200 * MiB * SCALE))
    chunks = [bytes([i]) * size for i, size in enumerate((7, 300, 4096, 65536, MiB))]
    checksum = 0
    for round_ in range(2):
        buffer = bytearray()
        i = 0
        while len(buffer) < target:
            buffer += chunks[i % len(chunks)]
            i += 1
        checksum += len(buffer) + buffer[-1] + round_
        del buffer
    print(target, checksum)


if __name__ == "__main__":
    run_timed(main)
