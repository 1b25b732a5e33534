"""Start-up of a profiled interpreter.

The start-up hook kelvorine.pth calls ``_on_interpreter_start`` while the interpreter starts (from
site, before ``sys.path[0]`` is set and before the program's first line), and only when one of
two variables is in the environment:

- ``__KELVORINE_START``, set by ``kelvorine run`` (or by the second start described next): the
  profiler is initialised here; the program then starts exactly as the interpreter starts it
  without the profiler.
- ``__KELVORINE_START`` without the profiler's library preloaded: the root of a run exec'd this
  Python program (see kelvorine._exec), which is profiled as a new run. It starts itself once
  more, as described next, with the library preloaded.
- ``__KELVORINE_IPC_DIRECTORY`` alone: a profiled process started this program (subprocess,
  multiprocessing's "spawn" and "forkserver", anything that runs Python). The profiler's library
  must come before the C library for every image of the process, which only the dynamic loader
  can arrange, so the interpreter starts itself once more, in place (same process, arguments,
  descriptors and standard input), with the library preloaded and ``__KELVORINE_START=child``.
  The second start then initialises as a child, which reports to the run's root process.

Isolated interpreters (``-I``), other interpreters than CPython 3.11, and an interpreter that
cannot be started again simply run unprofiled, without a word.
"""

from __future__ import annotations

import os
import sys

from kelvorine.launcher import (
    CHOSEN_OUTPUT_VARIABLE,
    IPC_DIRECTORY_VARIABLE,
    START_MODES,
    START_VARIABLE,
    profiled_environment,
)

# The mode of a program started by a profiled one (see launcher.START_MODES).
CHILD_MODE = "child"


def _user_preload(value: str) -> str:
    """The user's own LD_PRELOAD entries: all but the profiler's library (which the launcher puts
    first, and a user may have put anywhere)."""
    entries = value.replace(" ", ":").split(":")  # the dynamic loader takes either separator
    ours = [entry for entry in entries if os.path.basename(entry).startswith("_kelvorine")]
    if not ours:
        return value
    return ":".join(entry for entry in entries if entry and entry not in ours)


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


def _go_on_unprofiled(error: BaseException) -> None:
    """A program started by a profiled one is the user's program first: when its profiling
    cannot start, it says so once and runs on."""
    message = str(error) or type(error).__name__
    try:
        sys.stderr.write(f"=kelvorine= Profiling of this child process could not start, it runs unprofiled: {message}\n")
        sys.stderr.flush()
    except Exception:  # noqa: BLE001 - nothing may escape into site
        pass


def _start(mode: str) -> None:
    main = sys.modules.get("__main__")
    names_before = set(vars(main)) if main is not None else set()
    try:
        if mode not in START_MODES:
            raise ValueError(f"unknown start mode {mode!r}")
        from kelvorine import api

        api.initialize(START_MODES[mode])
    except BaseException as error:  # noqa: B036 - nothing may escape into site
        if mode == CHILD_MODE:
            _go_on_unprofiled(error)
        else:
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

    # A report directory that the launcher chose (the user named none) was read by initialisation;
    # the program does not see it, and an exec'd image gets it from kelvorine._exec.
    if os.environ.pop(CHOSEN_OUTPUT_VARIABLE, None) is not None:
        from kelvorine import _exec

        _exec.chosen_output = os.environ.pop(_exec.OUTPUT_VARIABLE, None)


def _is_mapped(library: str) -> bool:
    """Whether `library` is loaded in this process (preloaded by the user, for instance)."""
    try:
        with open("/proc/self/maps", "rb") as maps:
            return os.fsencode(library) in maps.read()
    except OSError:
        return False


def _runs_the_launcher() -> bool:
    """Whether this interpreter runs `kelvorine run` (as the installed command or with -m): the
    launcher replaces itself with the program at once, and the program starts as a child."""
    argv = sys.argv  # set by now: the program's name as given ("-m" for a module), then its arguments
    if len(argv) < 2 or argv[1] != "run":
        return False
    if argv[0] != "-m":
        return os.path.basename(argv[0]) == "kelvorine"
    # The module's name is in the original arguments only: "-m kelvorine run ..." or "-mkelvorine run ...".
    tail = sys.orig_argv[len(sys.orig_argv) - len(argv) - 1 :]
    return tail[:2] == ["-m", "kelvorine"] or tail[1:2] == ["-mkelvorine"]


def _is_the_main_program(argv: list[str]) -> bool:
    """Whether the interpreter is the process's program, started with `argv`: an application that
    embeds Python has its own arguments, and starting it again would run it twice."""
    try:
        with open("/proc/self/cmdline", "rb") as cmdline:
            return cmdline.read() == b"".join(os.fsencode(arg) + b"\0" for arg in argv)
    except OSError:
        return False


def _in_subinterpreter() -> bool:
    import _xxsubinterpreters

    return _xxsubinterpreters.get_current() != _xxsubinterpreters.get_main()


def _restart_profiled(mode: str) -> None:
    """Starts this interpreter again in place, with the profiler preloaded, in start mode `mode`:
    as a child of the run named by the IPC directory variable, or as the new root of a run (the
    image that a run's root exec'd, see kelvorine._exec); returns only when it cannot."""
    if sys.flags.isolated or sys.implementation.name != "cpython" or sys.version_info[:2] != (3, 11):
        return
    executable = sys.executable
    argv = getattr(sys, "orig_argv", None)
    if not executable or not argv or _runs_the_launcher() or not _is_the_main_program(argv):
        return
    from kelvorine._library import library_path

    try:
        library = library_path()
    except FileNotFoundError:
        return
    if _is_mapped(library):
        # The library is in front already: a second start would change nothing.
        _start(mode)
        return
    if _in_subinterpreter():
        # A subinterpreter of an unprofiled program: starting again would restart the program.
        return
    env = profiled_environment(library, mode)
    try:
        # No thread runs yet, and the program has not started: the interpreter's start-up is all
        # that is lost (anything an earlier .pth file wrote is still buffered, and the second start
        # writes it again). sys.executable and the original arguments give the same interpreter
        # the same configuration (the arguments' first entry is what it computes sys.executable
        # from).
        os.execve(executable, argv, env)
    except OSError:
        return


# Whether _on_interpreter_start has run in this process image: site may read the same .pth file
# twice (3.11 does in a virtual environment, once for the environment and once more for its
# site-packages list).
_started = False


def _on_interpreter_start() -> None:
    global _started
    if _started:
        return
    _started = True
    if START_VARIABLE in os.environ:
        # Started programs must not start a run of their own: gone from os.environ and, through
        # it, from the process environment.
        mode = os.environ.pop(START_VARIABLE)
        if "_kelvorine" in os.environ.get("LD_PRELOAD", ""):
            _start(mode)
        else:
            # Not through the launcher: the image that a run's root exec'd (see kelvorine._exec).
            _restart_profiled(mode)
    elif IPC_DIRECTORY_VARIABLE in os.environ:
        _restart_profiled(CHILD_MODE)
