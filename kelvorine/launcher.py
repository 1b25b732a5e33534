"""The ``kelvorine`` command.

``kelvorine run [options] TARGET [args...]`` profiles a Python program, where TARGET names it as
``python`` itself does: ``script.py``, ``-m module``, ``-c command`` or ``-`` (the program read
from standard input). The launcher replaces itself with the same interpreter, given the program's
own arguments, with the profiler's library preloaded and ``__KELVORINE_START`` set. The
interpreter's start-up hook (``kelvorine.pth``, installed with the package) sees that variable and
initialises the profiler before the program starts (see ``kelvorine._bootstrap``). From then on the
program runs exactly as ``python TARGET args...`` runs it: ``__main__``, ``sys.argv``,
``sys.path``, tracebacks, ``sys.excepthook`` and the exit status are the interpreter's own.

This module is on the start-up path of every profiled run: well-formed ``run`` options are read
without argparse, which is imported only for help, errors and the other subcommands.
"""

from __future__ import annotations

import os
import sys

PROG = "kelvorine"

# Set by the launcher for the interpreter it starts, and by a program started by a profiled one
# for its own second start (see kelvorine._bootstrap); kelvorine.pth hands over to
# kelvorine._bootstrap when it is present. Its value is the job mode, or "child". A process that
# finds the run's IPC directory variable reports to that run whatever the mode says; "child" is
# the mode without a job, in case it does not.
START_VARIABLE = "__KELVORINE_START"
START_MODES = {
    "single": "ParentProcessSingleJob",
    "multiple": "ParentProcessMultipleJobs",
    "child": "ParentProcessMultipleJobs",
}
# Published by a profiled process for every program it starts: the directory of the run's socket.
IPC_DIRECTORY_VARIABLE = "__KELVORINE_IPC_DIRECTORY"
# Set with KELVORINE_OUTPUT_PATH when the launcher chose the report's directory itself: the profiled
# program then finds neither variable in its environment, as without the profiler (see
# kelvorine._bootstrap).
CHOSEN_OUTPUT_VARIABLE = "__KELVORINE_CHOSEN_OUTPUT"
HOOK_FILE = "kelvorine.pth"

# The options of `run`: those that take a value, and the flags, by their spellings.
_RUN_VALUE_OPTIONS = {"-o": "output", "--output": "output", "--job-id": "job_id"}
_RUN_FLAGS = {"--open-browser": "open_browser", "--no-report": "no_report", "--multiple-jobs": "multiple_jobs"}
# The ways of naming the program that take the next token as their value, as python's own options.
_PROGRAM_OPTIONS = {"-m": "a module name", "-c": "a command"}

RUN_USAGE = (
    f"{PROG} run [options] script.py [args...]\n"
    f"       {PROG} run [options] -m module [args...]\n"
    f"       {PROG} run [options] -c command [args...]\n"
    f"       {PROG} run [options] - [args...]"
)


def _usage_error(message: str) -> Exception:
    from kelvorine._cli import UsageError

    return UsageError(message)


def _takes_value(token: str) -> bool:
    """Whether option `token` takes the next token as its value: a value option by its name or by
    a prefix that names no other long option (argparse accepts such abbreviations)."""
    if token in _RUN_VALUE_OPTIONS:
        return True
    if not token.startswith("--") or "=" in token:
        return False
    matches = [name for name in (*_RUN_VALUE_OPTIONS, *_RUN_FLAGS, "--help") if name.startswith(token)]
    return len(matches) == 1 and matches[0] in _RUN_VALUE_OPTIONS


def _split_run_argv(argv: list[str]) -> tuple[list[str], list[str]]:
    """Splits `run`'s arguments into (options, program), where program is what the interpreter is
    given: ``[script, args...]``, ``["-m", module, args...]``, ``["-c", command, args...]`` or
    ``["-", args...]`` (empty when no program is named).

    Everything after the program's name belongs to the program, options included.
    """
    options: list[str] = []
    i = 0
    while i < len(argv):
        token = argv[i]
        if token == "--":
            rest = argv[i + 1 :]
            # A script whose name starts with "-" must reach the interpreter after "--" as well.
            return options, (["--", *rest] if rest and rest[0].startswith("-") else rest)
        if token == "-":
            return options, argv[i:]
        flag = token[:2]
        if flag in _PROGRAM_OPTIONS and not token.startswith("--"):
            value = token[2:] or (argv[i + 1] if i + 1 < len(argv) else None)
            if value is None:
                raise _usage_error(f"argument {flag}: expected {_PROGRAM_OPTIONS[flag]}")
            rest = argv[i + 1 :] if token[2:] else argv[i + 2 :]
            return options, [flag, value, *rest]
        if not token.startswith("-"):
            return options, argv[i:]
        options.append(token)
        if _takes_value(token):
            if i + 1 >= len(argv):
                raise _usage_error(f"argument {token}: expected one argument")
            options.append(argv[i + 1])
            i += 1
        i += 1
    return options, []


def _read_options_quickly(options: list[str]) -> dict | None:
    """The settings named by well-formed options, or None when only the full parser can tell
    (help, abbreviations, anything unknown or incomplete)."""
    settings: dict = {}
    i = 0
    while i < len(options):
        token = options[i]
        name, equals, value = token.partition("=") if token.startswith("--") else (token, "", "")
        if name in _RUN_FLAGS and not equals:
            settings[_RUN_FLAGS[name]] = True
        elif name in _RUN_VALUE_OPTIONS and equals:
            settings[_RUN_VALUE_OPTIONS[name]] = value
        elif name in _RUN_VALUE_OPTIONS and i + 1 < len(options):
            settings[_RUN_VALUE_OPTIONS[name]] = options[i + 1]
            i += 1
        elif token.startswith("-o") and len(token) > 2 and not token.startswith("--") and "=" not in token:
            settings["output"] = token[2:]
        else:
            return None
        i += 1
    return settings


def _run_parser():
    from kelvorine._cli import Parser

    parser = Parser(
        prog=f"{PROG} run",
        description="Profile a Python program: where time goes and where memory goes. The program "
        "runs exactly as `python` would run it with the same arguments.",
        usage=RUN_USAGE,
    )
    parser.add_argument(
        "-o",
        "--output",
        metavar="DIR",
        help=f"directory that receives the report (default: a new one in ./{DEFAULT_REPORTS_DIRECTORY})",
    )
    parser.add_argument("--job-id", metavar="ID", help="identifier of the profiling job")
    parser.add_argument("--open-browser", action="store_true", help="open the report in a browser when done")
    parser.add_argument("--no-report", action="store_true", help="profile without writing a report")
    parser.add_argument(
        "--multiple-jobs",
        action="store_true",
        help="don't start a job; the program starts and finishes jobs through kelvorine.api",
    )
    parser.add_argument("-m", dest="module", metavar="module", help="run a library module as a script")
    parser.add_argument("-c", dest="command", metavar="command", help="run the program passed as a string")
    parser.add_argument("target", nargs="?", metavar="script.py | -", help="the program to profile (- reads it from standard input)")
    parser.add_argument("args", nargs="*", metavar="args", help="arguments passed to the program")
    return parser


def _run(argv: list[str]) -> int:
    options, program = _split_run_argv(argv)
    settings = _read_options_quickly(options)
    if settings is None:
        parser = _run_parser()
        if any(token in ("-h", "--help") for token in options):
            parser.print_help()
            return 0
        namespace = parser.parse_args(options)
        settings = {name: getattr(namespace, name) for name in ("output", "job_id", *_RUN_FLAGS.values())}
    if not program:
        raise _usage_error("the program to profile is missing: give script.py, -m module, -c command or -")
    _exec_profiled(settings, program)
    return 1  # not reached


def _check_interpreter() -> None:
    if sys.implementation.name != "cpython" or sys.version_info[:2] != (3, 11):
        version = f"{sys.version_info[0]}.{sys.version_info[1]}"
        raise _usage_error(
            f"Kelvorine profiles CPython 3.11 programs; this interpreter is {sys.implementation.name} {version}"
        )
    if not sys.executable:
        raise _usage_error("the path of this Python interpreter is unknown, so it cannot be started again")


def _startup_hook_installed() -> bool:
    """Whether the interpreter runs kelvorine.pth when it starts (site reads .pth files only in
    its site-packages directories)."""
    import site

    directories = list(site.getsitepackages())
    if site.ENABLE_USER_SITE:
        directories.append(site.getusersitepackages())
    return any(os.path.isfile(os.path.join(directory, HOOK_FILE)) for directory in directories)


def profiled_environment(library: str, start_mode: str) -> dict:
    """A copy of the environment that starts an interpreter profiled in `start_mode`: our library
    is preloaded first. The user's own preloads stay, after ours; the profiled program puts them
    back for the programs it starts (see kelvorine._bootstrap)."""
    env = dict(os.environ)
    preload = env.get("LD_PRELOAD")
    env["LD_PRELOAD"] = f"{library}:{preload}" if preload else library
    env[START_VARIABLE] = start_mode
    return env


def _exec_profiled(settings: dict, program: list[str]) -> None:
    """Replaces this process with the interpreter running `program` under the profiler."""
    _check_interpreter()
    interpreter = [sys.executable, *program]
    if program[0] not in ("-m", "-c", "-"):
        script = program[1] if program[0] == "--" else program[0]
        if not os.path.exists(script):
            # Nothing would run: the interpreter alone says so, in its own words and exit status.
            _flush_and_exec(interpreter, dict(os.environ))

    from kelvorine._library import library_path

    try:
        library = library_path()
    except FileNotFoundError as error:
        raise _usage_error(str(error)) from None
    if not _startup_hook_installed():
        raise _usage_error(
            f"the start-up hook {HOOK_FILE} is not installed in this interpreter's site-packages; "
            "reinstall the package"
        )

    env = profiled_environment(library, "multiple" if settings.get("multiple_jobs") else "single")
    if settings.get("output") is not None:
        env["KELVORINE_OUTPUT_PATH"] = settings["output"]
    elif not (
        settings.get("no_report")
        or settings.get("multiple_jobs")  # each job names its own place
        or "KELVORINE_OUTPUT_PATH" in env
        or env.get("KELVORINE_NO_REPORT") == "1"
    ):
        env["KELVORINE_OUTPUT_PATH"] = default_report_directory(program)
        env[CHOSEN_OUTPUT_VARIABLE] = "1"
    if settings.get("job_id") is not None:
        env["KELVORINE_JOB_ID"] = settings["job_id"]
    if settings.get("open_browser"):
        env["KELVORINE_OPEN_BROWSER"] = "yes"
    if settings.get("no_report"):
        env["KELVORINE_NO_REPORT"] = "1"
    _flush_and_exec(interpreter, env)


# Where a run's report goes when the user names no place: a new directory per run, below the
# current directory, named after the program and the time it started.
DEFAULT_REPORTS_DIRECTORY = "kelvorine-reports"


def _program_name(program: list[str]) -> str:
    """A short name for the program `program` runs, fit for a directory name."""
    if program[0] == "-m":
        name = program[1]
    elif program[0] == "-c":
        name = "command"
    elif program[0] == "-":
        name = "stdin"
    else:
        script = program[1] if program[0] == "--" else program[0]
        name = os.path.splitext(os.path.basename(os.path.normpath(script)))[0]
    name = "".join(c if c.isalnum() or c in "._-" else "_" for c in name).lstrip(".")
    return name[:64] or "program"


def _make_new_directory(parent: str, name: str, mode: int) -> str:
    """Creates a directory in `parent` named `name`, or `name-2`, `name-3`... when that is taken;
    the directory is always a new one (os.mkdir fails on any existing entry)."""
    for attempt in range(1, 1000):
        path = os.path.join(parent, name if attempt == 1 else f"{name}-{attempt}")
        try:
            os.mkdir(path, mode)
            return path
        except FileExistsError:
            continue
    raise FileExistsError(f"every name like {os.path.join(parent, name)} is taken")


def default_report_directory(program: list[str]) -> str:
    """Creates and returns the directory that receives the report of a run started now, below
    ./kelvorine-reports, or, when the current directory cannot take it, a private one in the
    temporary directory (saying so on standard error)."""
    import time

    name = f"{_program_name(program)}-{time.strftime('%Y%m%d-%H%M%S')}"
    try:
        # Absolute: the report is written at the end, wherever the program has gone by then.
        reports = os.path.abspath(DEFAULT_REPORTS_DIRECTORY)
        os.makedirs(reports, exist_ok=True)
        return _make_new_directory(reports, name, 0o777)
    except OSError as error:
        import tempfile

        try:
            path = os.path.abspath(tempfile.mkdtemp(prefix=f"{name}-", dir=tempfile.gettempdir()))
        except OSError as second:
            raise _usage_error(
                f"cannot create a report directory here ({error.strerror or error}) nor in the temporary "
                f"directory ({second.strerror or second}); give one with -o or run with --no-report"
            ) from None
        sys.stderr.write(
            f"=kelvorine= the current directory cannot take the report ({error.strerror or error}); "
            f"it goes to {path}\n"
        )
        return path


def _flush_and_exec(command: list[str], env: dict) -> None:
    sys.stdout.flush()
    sys.stderr.flush()
    os.execve(command[0], command, env)


def _flamegraph(argv: list[str]) -> int:
    from kelvorine import flamegraph_cli

    return flamegraph_cli.main(argv)


def _unpack(argv: list[str]) -> int:
    from kelvorine import unpack_cli

    return unpack_cli.main(argv)


def _diff(argv: list[str]) -> int:
    from kelvorine import diff_cli

    return diff_cli.main(argv)


def _jupyter_kernel(argv: list[str]) -> int:
    from kelvorine import jupyter

    return jupyter.main(argv)


# Subcommands: name -> (function taking the remaining arguments and returning the exit status, help).
COMMANDS = {
    "run": (_run, "profile a Python program"),
    "flamegraph": (_flamegraph, "render a folded-stack .prof file to an SVG flamegraph"),
    "unpack": (_unpack, "decrypt and unpack a report archive with its key"),
    "diff": (_diff, "compare two reports: differential flamegraphs, what grew and what shrank"),
    "jupyter-kernel": (_jupyter_kernel, "register the Jupyter kernel that runs under the profiler"),
}


def _main_parser():
    from kelvorine import __version__
    from kelvorine._cli import Parser

    names = ",".join(COMMANDS)
    parser = Parser(
        prog=PROG,
        description="Kelvorine: a low-overhead profiler for Python programs.",
        usage=f"{PROG} {{{names}}} ...",
    )
    parser.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    sub = parser.add_subparsers(dest="command", metavar=f"{{{names}}}")
    for name, (_, help_text) in COMMANDS.items():
        sub.add_parser(name, help=help_text, add_help=False)
    return parser


def main(argv: list[str] | None = None) -> int:
    argv = list(sys.argv[1:] if argv is None else argv)
    try:
        if argv and argv[0] in COMMANDS:
            return COMMANDS[argv[0]][0](argv[1:])
        parser = _main_parser()
        namespace = parser.parse_args(argv)
        if namespace.command is None:
            parser.print_help()
            return 2
        return 0
    except Exception as error:
        from kelvorine._cli import UsageError

        if not isinstance(error, UsageError):
            raise
        sys.stderr.write(f"{PROG}: error: {error}\n")
        return 2


if __name__ == "__main__":
    sys.exit(main())
