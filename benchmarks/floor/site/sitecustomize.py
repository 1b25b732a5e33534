"""Installs the floor hook while the interpreter starts, so that a workload under the floor runs
exactly as `python workload.py` runs it (no launcher frames below its own, the same `__main__`).

The floor configuration puts this directory on PYTHONPATH, and site imports `sitecustomize` from
there after the site-packages directories (it shadows any other sitecustomize, which the
benchmarks do not need).
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
try:
    import floor_build  # the floor's own build helper, one directory up

    sys.path.insert(0, floor_build.ensure_built())
    try:
        import _bench_floor
    finally:
        del sys.path[0]
finally:
    del sys.path[0]

_bench_floor.install()
