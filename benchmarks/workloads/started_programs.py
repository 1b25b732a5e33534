"""Short Python programs started one after another (`python -c pass` through subprocess): the
price of each started program, which under the profiler starts a second time with the library
preloaded and initialises as a child of the run."""

import os
import subprocess
import sys

from _timing import run_timed  # the workloads' own helper, next to this file

SCALE = float(os.environ.get("KELVORINE_BENCH_SCALE", "1"))


def main():
    programs = max(4, round(100 * SCALE))
    statuses = [subprocess.run([sys.executable, "-c", "pass"]).returncode for _ in range(programs)]
    print(programs, sum(statuses))


if __name__ == "__main__":
    run_timed(main)
