"""Empty jobs: each unit is a job started and finished at once (no output path, so no report is
built), then 5 ms of work outside it. Plainly only the work runs, so profiled/plain - 1 is the cost
of an empty job in units of 5 ms (a ratio of 2 would be 5 ms per job)."""

import os

from _jobs import job_api, small_test  # the workloads' own helpers, next to this file
from _timing import run_timed

SCALE = float(os.environ.get("KELVORINE_BENCH_SCALE", "1"))


def main():
    jobs = job_api()
    count = max(10, round(400 * SCALE))
    done = 0
    for index in range(count):
        if jobs is not None:
            jobs.start_job(f"empty-{index}", None)
            jobs.finish_job()
        done += small_test()
    print(count, done)


if __name__ == "__main__":
    run_timed(main)
