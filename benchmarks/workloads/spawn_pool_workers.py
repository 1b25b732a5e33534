"""The pool_workers tasks on a multiprocessing.Pool(4) with the "spawn" start method: every worker
is a fresh interpreter started by the parent, which the profiler starts once more with its library
preloaded; its allocations travel to the parent over the IPC connection."""

from _timing import run_timed  # the workloads' own helper, next to this file
from pool_workers import run_pool


def main():
    run_pool("spawn")


if __name__ == "__main__":
    run_timed(main)
