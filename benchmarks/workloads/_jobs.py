"""The job API when the workload runs under `kelvorine run --multiple-jobs` (the `profiled`
configuration), None otherwise: the workloads that start jobs run the same work without them."""

import sys


def job_api():
    if "_kelvorine_setup" not in sys.modules:
        return None
    from kelvorine.api import _load_module

    return _load_module("_kelvorine_jobs")


def small_test(milliseconds: float = 5.0) -> int:
    """The work of a small test: about `milliseconds` of Python, with small allocations."""
    import time

    end = time.perf_counter() + milliseconds / 1000
    rounds = 0
    while time.perf_counter() < end:
        rounds += len([index * index for index in range(200)]) // 200
    return 1 if rounds else 0
