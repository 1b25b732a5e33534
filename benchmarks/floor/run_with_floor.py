"""Run a Python script as __main__ with the do-nothing frame-evaluation hook installed.

    python benchmarks/floor/run_with_floor.py script.py [args...]

The hook is installed before the script's first line runs, just as the profiler installs its own
during start-up, so the script runs entirely under it.
"""

from __future__ import annotations

import os
import runpy
import sys


def main() -> int:
    if len(sys.argv) < 2:
        print("usage: run_with_floor.py script.py [args...]", file=sys.stderr)
        return 2
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, here)
    import floor_build  # noqa: E402  (the floor's own build helper, next to this file)
    sys.path.insert(0, str(floor_build.ensure_built()))
    import _bench_floor  # noqa: E402

    # Leave sys.path as the script would see it when run directly: its own directory first.
    del sys.path[:2]
    script = sys.argv[1]
    sys.argv = sys.argv[1:]
    sys.path[0] = os.path.dirname(os.path.abspath(script))
    _bench_floor.install()
    runpy.run_path(script, run_name="__main__")
    return 0


if __name__ == "__main__":
    sys.exit(main())
