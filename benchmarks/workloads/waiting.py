"""A program that mostly waits: short sleeps and file I/O on a temporary file.

The profiler should cost next to nothing here; a ratio well above 1 points at work done while
the program is idle.
"""

import hashlib
import os
import tempfile
import time

from _timing import run_timed  # the workloads' own helper, next to this file

SCALE = float(os.environ.get("KELVORINE_BENCH_SCALE", "1"))


def main():
    rounds = max(1, round(80 * SCALE))
    digest = hashlib.sha256()
    block = bytes(range(256)) * 256  # 64 KiB
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "data.bin")
        for i in range(rounds):
            time.sleep(0.02)
            with open(path, "wb") as out:
                for _ in range(16):
                    out.write(block)
                out.flush()
                os.fsync(out.fileno())
            with open(path, "rb") as source:
                digest.update(source.read()[i % 256 :: 4096])
    print(rounds, digest.hexdigest())


if __name__ == "__main__":
    run_timed(main)
