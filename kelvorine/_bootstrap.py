"""Runs inside the re-executed interpreter: initialise the profiler, then run the target.

Invoked by the launcher as ``python .../kelvorine/_bootstrap.py MODE KIND TARGET [ARGS...]``; until
the target runs, sys.path[0] is this package's directory, and it is replaced below by what the
target would see without the profiler.
"""

from __future__ import annotations

import importlib.util
import os
import runpy
import sys
import traceback


def _strip_own_frames(tb):
    """Drops the frames of this file and of runpy from the front of a traceback."""
    own = {os.path.abspath(__file__), os.path.abspath(runpy.__file__), "<frozen runpy>"}

    def is_own(filename: str) -> bool:
        return filename in own or os.path.abspath(filename) in own

    while tb is not None and is_own(tb.tb_frame.f_code.co_filename):
        tb = tb.tb_next
    return tb


def _check_module(name: str) -> None:
    try:
        spec = importlib.util.find_spec(name)
    except Exception as error:  # a parent package that fails to import, or is not a package
        spec, reason = None, f"{type(error).__name__}: {error}"
    else:
        reason = f"No module named {name!r}"
    if spec is None:
        sys.stderr.write(f"kelvorine: error: {reason}\n")
        sys.exit(1)


def main() -> None:
    # Without safe-path mode, sys.path[0] is this file's directory: point it at the package root
    # until the target runs. In safe-path mode (-P, PYTHONSAFEPATH) sys.path[0] is a standard
    # library entry, which must stay: insert before it, and take the entry out again below.
    safe_path = sys.flags.safe_path
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    if safe_path:
        sys.path.insert(0, package_root)
    else:
        sys.path[0] = package_root
    mode, kind, target, *args = sys.argv[1:]

    from kelvorine import api

    api.initialize("ParentProcessMultipleJobs" if mode == "multiple" else "ParentProcessSingleJob")
    # Initialisation removed the preload from the process environment; drop it from os.environ
    # too, so that a program passing `env=dict(os.environ)` to a subprocess doesn't preload the
    # profiler into a program that cannot host it.
    os.environ.pop("LD_PRELOAD", None)

    try:
        # What the interpreter itself would have put first: the script's real directory (symlinks
        # resolved), the current directory for -m, nothing in safe-path mode.
        entry = os.path.dirname(os.path.realpath(target)) if kind == "script" else os.getcwd()
        if safe_path:
            del sys.path[0]
        else:
            sys.path[0] = entry
        if kind == "script":
            sys.argv = [target, *args]
            runpy.run_path(target, run_name="__main__")
        else:
            _check_module(target)
            sys.argv = [target, *args]
            runpy.run_module(target, run_name="__main__", alter_sys=True)
    except (SystemExit, KeyboardInterrupt):
        raise
    except BaseException as error:  # the program's own uncaught exception: its traceback, status 1
        traceback.print_exception(type(error), error, _strip_own_frames(error.__traceback__))
        sys.stderr.flush()
        sys.exit(1)


if __name__ == "__main__":
    main()
