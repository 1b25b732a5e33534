"""Small jobs with their reports: each unit is 5 ms of work (a small test) run as a job whose
report is written into a directory of its own. Plainly only the work runs, so profiled/plain - 1
is the cost of a small job with its report in units of 5 ms (a ratio of 7 would be 30 ms per job)."""

import os
import shutil
import tempfile

from _jobs import job_api, small_test  # the workloads' own helpers, next to this file
from _timing import run_timed

SCALE = float(os.environ.get("KELVORINE_BENCH_SCALE", "1"))
REPORTS = tempfile.mkdtemp(prefix="job-reports-")


def main():
    jobs = job_api()
    count = max(10, round(100 * SCALE))
    done = 0
    for index in range(count):
        if jobs is not None:
            jobs.start_job(f"small-{index}", os.path.join(REPORTS, str(index)))
        done += small_test()
        if jobs is not None:
            jobs.finish_job()
    written = sum(os.path.isfile(os.path.join(REPORTS, str(index), "index.html")) for index in range(count))
    # Deterministic output whatever the configuration: reports are written only under the profiler.
    print(count, done, written in (0, count))


if __name__ == "__main__":
    try:
        run_timed(main)
    finally:
        shutil.rmtree(REPORTS, ignore_errors=True)
