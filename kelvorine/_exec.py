"""An exec from the root process of a run.

An exec replaces the process image: the root's exit hook never runs, and the new image would find
the run's variables in its environment and take itself for a child of a root that is no longer
there. So the root's ``os.execv`` and ``os.execve`` (which every other ``os.exec*`` function calls)
end the run first, as an exit does: the running job finishes (report written, summary printed)
and the IPC directory is removed. The new image then gets the environment it would get without
the profiler, except that a Python program is profiled as a new root run with the same settings;
its report goes to ``exec-1`` (``exec-2``, ... when taken) inside the output directory, so that
it never overwrites the report of the image that exec'd it.

Only the root does this. A child (forked or started) that execs stays a child of the run, as
before. Execs made by native code (an extension calling execve itself) are not seen here.
"""

from __future__ import annotations

import os
import sys

from kelvorine.launcher import CHOSEN_OUTPUT_VARIABLE, IPC_DIRECTORY_VARIABLE, START_VARIABLE

# Variables through which the root publishes its run; never passed to the new image.
_RUN_VARIABLES = (IPC_DIRECTORY_VARIABLE, "KELVORINE_MODE", START_VARIABLE)
# The settings of a run, passed on to a Python image (profiled as a new run with the same settings).
_SETTINGS = (
    "KELVORINE_OUTPUT_PATH",
    "KELVORINE_JOB_ID",
    "KELVORINE_OPEN_BROWSER",
    "KELVORINE_NO_REPORT",
    "KELVORINE_SERVER",
    "KELVORINE_ACCESS_KEY",
    "KELVORINE_ACCESS_SECRET",
)
OUTPUT_VARIABLE = "KELVORINE_OUTPUT_PATH"
# The start modes (see launcher.START_MODES) by InitializationMode value.
_START_MODES = {0: "single", 1: "multiple"}

# The report directory that the launcher chose for this run, kept out of the program's environment
# (see kelvorine._bootstrap); a Python image gets it like any other output path.
chosen_output = None

_root_pid = None
_real_execv = os.execv
_real_execve = os.execve


def end_the_run_before_exec() -> None:
    """Makes os.execv and os.execve end the run before an exec; call in the root process only."""
    global _root_pid
    _root_pid = os.getpid()
    os.execv, os.execve = _execv, _execve


def _execv(path, argv):
    _exec(path, argv, None)


def _execve(path, argv, env):
    if env is None:  # not a mapping: refused as it is plainly (None means "no env" only here)
        _real_execve(path, argv, env)
    _exec(path, argv, env)


for _wrapper, _real in ((_execv, _real_execv), (_execve, _real_execve)):
    _wrapper.__name__ = _wrapper.__qualname__ = _real.__name__
    _wrapper.__doc__ = _real.__doc__


def _exec(path, argv, env) -> None:
    file = f"/proc/self/fd/{path}" if isinstance(path, int) else path
    # What cannot be exec'd fails as it would (os.execvp tries each directory of PATH in turn): the
    # run ends only before an exec that can succeed.
    head = _head_of_executable(file) if os.getpid() == _root_pid and _accepted(argv, env) else None
    if head is None:
        _real_exec(path, argv, env)
        return
    python = _runs_python(file, head, argv)
    from kelvorine.api import _load_module

    mode = _load_module("_kelvorine_setup").end_run_before_exec()
    if mode is None:
        _real_exec(path, argv, env)
        return
    _real_execve(path, argv, _new_image_environment(env, _START_MODES.get(mode) if python else None))


def _accepted(argv, env) -> bool:
    """Whether os.execve would take `argv` and `env` as they are: it converts them before the exec,
    and raises TypeError or ValueError for what it cannot convert, leaving the program running (its
    run must go on then)."""
    try:
        if not isinstance(argv, (list, tuple)) or not argv:
            return False
        arguments = [os.fsencode(argument) for argument in argv]
        if not arguments[0] or any(b"\0" in argument for argument in arguments):
            return False
        for key, value in (env.items() if env is not None else ()):
            key, value = os.fsencode(key), os.fsencode(value)
            if not key or b"=" in key or b"\0" in key or b"\0" in value:
                return False
    except (TypeError, ValueError, AttributeError):
        return False
    return True


def _real_exec(path, argv, env) -> None:
    if env is None:
        _real_execv(path, argv)
    else:
        _real_execve(path, argv, env)


def _head_of_executable(file):
    """The first bytes of `file` when the kernel would run it (an executable ELF image or #!
    script), else None."""
    try:
        if not (os.path.isfile(file) and os.access(file, os.X_OK)):
            return None
        with open(file, "rb") as program:
            head = program.read(256)
    except (OSError, TypeError, ValueError):
        return None
    return head if head.startswith((b"\x7fELF", b"#!")) else None


def _runs_python(file, head: bytes, argv) -> bool:
    """Whether `file` (starting with `head`) is a Python interpreter that reads the start-up hook
    with `argv`, or a script whose #! line names one."""
    if head.startswith(b"#!"):
        words = head[2:].split(b"\n", 1)[0].split()
        if words and os.path.basename(words[0]) == b"env":
            words = [word for word in words[1:] if not word.startswith(b"-") and b"=" not in word]
        return bool(words) and _is_python_name(os.fsdecode(os.path.basename(words[0])))
    real = os.path.realpath(file)
    interpreter = real == os.path.realpath(sys.executable) or _is_python_name(os.path.basename(real))
    return interpreter and _reads_startup_hook(argv)


def _reads_startup_hook(argv) -> bool:
    """Whether an interpreter given `argv` reads kelvorine.pth: not with -S (no site) or -I."""
    for arg in list(argv)[1:]:
        arg = os.fsdecode(arg)
        if not arg.startswith("-") or arg == "-" or arg.startswith("--"):
            return True
        if arg[1:2] in ("c", "m"):
            return True  # everything after is the program's
        flags = arg[1:].split("X", 1)[0].split("W", 1)[0]
        if "S" in flags or "I" in flags:
            return False
    return True


def _is_python_name(name: str) -> bool:
    """Whether `name` is one under which Python interpreters are installed: python, python3,
    python3.11, ..."""
    return name.startswith("python") and all(c.isdigit() or c == "." for c in name[len("python") :])


def _new_image_environment(env, start_mode):
    """The environment of the new image: `env`, or this process's own, without the run's
    variables; with the run's settings and `start_mode` for a Python image (`start_mode` None:
    without any Kelvorine variable)."""
    own = env is None
    source = _process_environment() if own else env
    result = {}
    for name, value in source.items():
        text = os.fsdecode(name)
        if start_mode is None:
            ours = text.startswith(("KELVORINE_", "__KELVORINE_"))
        else:
            ours = text in _RUN_VARIABLES or text in _SETTINGS
        if not ours:
            result[name] = value
    if start_mode is not None:
        settings = {name: os.environ[name] for name in _SETTINGS if name in os.environ}
        if OUTPUT_VARIABLE not in settings and chosen_output is not None:
            settings[OUTPUT_VARIABLE] = chosen_output
            settings[CHOSEN_OUTPUT_VARIABLE] = "1"
        if OUTPUT_VARIABLE in settings:
            settings[OUTPUT_VARIABLE] = _next_output_directory(settings[OUTPUT_VARIABLE])
        settings[START_VARIABLE] = start_mode
        for name, value in settings.items():
            result[os.fsencode(name) if own else name] = os.fsencode(value) if own else value
    return result


def _process_environment() -> dict:
    """The process environment as the C library holds it (os.environ is a copy made when the
    interpreter started, and misses what native code set since)."""
    import ctypes

    entries = ctypes.POINTER(ctypes.c_char_p).in_dll(ctypes.CDLL(None), "environ")
    result = {}
    i = 0
    while entries[i] is not None:
        name, _, value = entries[i].partition(b"=")
        result.setdefault(name, value)
        i += 1
    return result


def _next_output_directory(output: str) -> str:
    """The first of OUTPUT/exec-1, OUTPUT/exec-2, ... that does not exist yet."""
    n = 1
    while os.path.lexists(os.path.join(output, f"exec-{n}")):
        n += 1
    return os.path.join(output, f"exec-{n}")
