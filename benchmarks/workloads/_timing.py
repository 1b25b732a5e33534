"""How the workloads time themselves.

Each workload runs its main() through run_timed, which prints the time main() took on standard
error in a line the runner looks for. The runner prefers that time to the wall time of the whole
process, which also holds the interpreter's start-up and, under the profiler, the launcher and
the profiler's initialisation: measured on their own (the runner's start-up line), they would
otherwise dominate short runs.
"""

import sys
import time

MARKER = "kelvorine-bench elapsed-seconds"


def run_timed(main) -> None:
    started = time.perf_counter()
    main()
    elapsed = time.perf_counter() - started
    print(f"{MARKER} {elapsed:.6f}", file=sys.stderr, flush=True)
