"""Start-up of a program run by ``kelvorine run``.

The start-up hook kelvorine.pth imports this module while the interpreter starts (from site,
before ``sys.path[0]`` is set and before the program's first line), and only when the launcher's
``__KELVORINE_START`` is in the environment. Importing it initialises the profiler; the program
then starts exactly as the interpreter starts it without the profiler.
"""

from __future__ import annotations

import os
import sys

from kelvorine.launcher import START_MODES, START_VARIABLE


def _user_preload(value: str) -> str:
    """The user's own LD_PRELOAD entries: the launcher put the profiler's library first."""
    first, _, rest = value.partition(":")
    return rest if os.path.basename(first).startswith("_kelvorine") else value


def _give_up(error: BaseException) -> None:
    """Ends the process when profiling cannot start: the program must not run unprofiled as if
    nothing had happened, and site would turn an exception into a warning and go on."""
    message = str(error) or type(error).__name__
    try:
        sys.stdout.flush()
        sys.stderr.write(f"=kelvorine= Profiling could not start: {message}\n")
        sys.stderr.flush()
    finally:
        import ctypes

        # The C library's exit, not os._exit: it runs the profiler's exit handler, which removes
        # the IPC directory that initialisation may have created.
        ctypes.CDLL(None).exit(1)


def _start() -> None:
    # Started programs must not start a run of their own: gone from os.environ and, through it,
    # from the process environment.
    mode = os.environ.pop(START_VARIABLE, "")
    main = sys.modules.get("__main__")
    names_before = set(vars(main)) if main is not None else set()
    try:
        if mode not in START_MODES:
            raise ValueError(f"unknown start mode {mode!r}")
        from kelvorine import api

        api.initialize(START_MODES[mode])
    except BaseException as error:  # noqa: B036 - nothing may escape into site
        _give_up(error)

    # Initialisation runs its snippets in __main__'s namespace; the program must find that
    # namespace as the interpreter made it.
    if main is not None:
        namespace = vars(main)
        for name in set(namespace) - names_before:
            del namespace[name]

    # Initialisation took the preload out of the process environment. The user's own entries go
    # back, so that programs started from here on get what they would get without the profiler;
    # os.environ (copied when the interpreter started) follows.
    preload = _user_preload(os.environ.get("LD_PRELOAD", ""))
    if preload:
        os.environ["LD_PRELOAD"] = preload
    else:
        os.environ.pop("LD_PRELOAD", None)


_start()
