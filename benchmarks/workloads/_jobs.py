"""The job API when the workload runs under `kelvorine run --multiple-jobs` (the `profiled`
configuration), None otherwise (plainly, or inside the one job of a whole run: the `job`
configurations): the workloads that start jobs run the same work without them."""

import sys


def job_api():
    if "_kelvorine_setup" not in sys.modules:
        return None
    from kelvorine.api import _load_module

    jobs = _load_module("_kelvorine_jobs")
    return None if jobs.job_status()["in_job"] else jobs


def small_test(milliseconds: float = 5.0) -> int:
    """The work of a small test: about `milliseconds` of Python, with small allocations."""
    import time

    end = time.perf_counter() + milliseconds / 1000
    rounds = 0
    while time.perf_counter() < end:
        rounds += len([index * index for index in range(200)]) // 200
    return 1 if rounds else 0
