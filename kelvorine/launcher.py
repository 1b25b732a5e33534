"""The ``kelvorine`` command.

``kelvorine run [options] script.py [args...]`` and ``kelvorine run [options] -m module [args...]``
re-execute the same interpreter with the profiler preloaded, initialise it before anything of the
target runs, and then run the target as ``__main__`` with the ``sys.argv`` it would see without the
profiler. The target's exit status passes through.
"""

from __future__ import annotations

import importlib.util
import os
import platform
import sys
from typing import List, Optional, Sequence

from kelvorine import __version__
from kelvorine._cli import Parser, UsageError

PROG = "kelvorine"

# Options of `run` that take a value; everything else starting with "-" is a flag.
_RUN_VALUE_OPTIONS = {"-o", "--output", "--job-id"}


def _run_parser() -> Parser:
    parser = Parser(
        prog=f"{PROG} run",
        description="Profile a Python program: where time goes and where memory goes.",
        usage=f"{PROG} run [options] script.py [args...]\n       {PROG} run [options] -m module [args...]",
    )
    parser.add_argument("-o", "--output", metavar="DIR", help="directory that receives the report")
    parser.add_argument("--job-id", metavar="ID", help="identifier of the profiling job")
    parser.add_argument("--open-browser", action="store_true", help="open the report in a browser when done")
    parser.add_argument("--no-report", action="store_true", help="profile without writing a report")
    parser.add_argument(
        "--multiple-jobs",
        action="store_true",
        help="don't start a job; the program starts and finishes jobs through kelvorine.api",
    )
    parser.add_argument("-m", dest="module", metavar="module", help="run a library module as a script")
    parser.add_argument("target", nargs="?", metavar="script.py", help="the program to profile")
    parser.add_argument("args", nargs="*", metavar="args", help="arguments passed to the program")
    return parser


def _main_parser() -> Parser:
    parser = Parser(
        prog=PROG,
        description="Kelvorine: a low-overhead profiler for Python programs.",
        usage=f"{PROG} {{run,flamegraph,unpack}} ...",
    )
    parser.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="{run,flamegraph,unpack}")
    sub.add_parser("run", help="profile a Python program", add_help=False)
    sub.add_parser("flamegraph", help="render a folded-stack .prof file to an SVG flamegraph", add_help=False)
    sub.add_parser("unpack", help="decrypt and unpack a report archive with its key", add_help=False)
    return parser


def _split_run_argv(argv: Sequence[str]) -> tuple[List[str], Optional[str], Optional[str], List[str]]:
    """Splits `run`'s arguments into (options, module, script, program args).

    Everything after the script (or after `-m module`) belongs to the program, options included.
    """
    options: List[str] = []
    i = 0
    while i < len(argv):
        token = argv[i]
        if token == "--":
            i += 1
            break
        if token == "-m" or (token.startswith("-m") and not token.startswith("--")):
            module = token[2:] or (argv[i + 1] if i + 1 < len(argv) else None)
            if module is None:
                raise UsageError("argument -m: expected a module name")
            rest = argv[i + 1 :] if token[2:] else argv[i + 2 :]
            return options, module, None, list(rest)
        if not token.startswith("-") or token == "-":
            break
        options.append(token)
        if token in _RUN_VALUE_OPTIONS:
            if i + 1 >= len(argv):
                raise UsageError(f"argument {token}: expected one argument")
            options.append(argv[i + 1])
            i += 1
        i += 1
    if i >= len(argv):
        return options, None, None, []
    return options, None, argv[i], list(argv[i + 1 :])


def _check_interpreter() -> None:
    implementation = platform.python_implementation()
    version = f"{sys.version_info[0]}.{sys.version_info[1]}"
    if implementation != "CPython" or sys.version_info[:2] != (3, 11):
        raise UsageError(f"Kelvorine profiles CPython 3.11 programs; this interpreter is {implementation} {version}")


def _check_target(module: Optional[str], script: Optional[str]) -> None:
    if module is not None:
        # Look where `python -m` looks: the current directory first (unless in safe-path mode),
        # not this launcher's own directory.
        top = module.partition(".")[0]
        path = sys.path if sys.flags.safe_path else [os.getcwd(), *sys.path[1:]]
        saved, sys.path[:] = list(sys.path), path
        try:
            spec = importlib.util.find_spec(top) if top else None
        except (ImportError, ValueError):
            spec = None
        finally:
            sys.path[:] = saved
        if spec is None:
            raise UsageError(f"No module named {module!r}")
        return
    assert script is not None
    if not os.path.exists(script):
        raise UsageError(f"can't open file {script!r}: No such file or directory")


def _run(argv: Sequence[str]) -> int:
    parser = _run_parser()
    if any(token in ("-h", "--help") for token in _split_run_argv(argv)[0]):
        parser.print_help()
        return 0
    options, module, script, program_args = _split_run_argv(argv)
    namespace = parser.parse_args(options)
    if module is None and script is None:
        raise UsageError("the program to profile is missing: give script.py or -m module")
    _check_interpreter()
    _check_target(module, script)

    from kelvorine._library import library_path

    try:
        library = library_path()
    except FileNotFoundError as error:
        raise UsageError(str(error)) from None

    env = dict(os.environ)
    preload = env.get("LD_PRELOAD")
    env["LD_PRELOAD"] = library if not preload else f"{library}:{preload}"
    if namespace.output is not None:
        env["KELVORINE_OUTPUT_PATH"] = namespace.output
    if namespace.job_id is not None:
        env["KELVORINE_JOB_ID"] = namespace.job_id
    if namespace.open_browser:
        env["KELVORINE_OPEN_BROWSER"] = "yes"
    if namespace.no_report:
        env["KELVORINE_NO_REPORT"] = "1"

    mode = "multiple" if namespace.multiple_jobs else "single"
    kind, target = ("module", module) if module is not None else ("script", script)
    # Run the bootstrap by its path, not with -m: -m would put the current directory first on
    # sys.path, where a source checkout of this package could shadow the installed one.
    bootstrap = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_bootstrap.py")
    command = [sys.executable, bootstrap, mode, kind, target, *program_args]
    sys.stdout.flush()
    sys.stderr.flush()
    os.execve(sys.executable, command, env)
    return 1  # not reached


def main(argv: Optional[Sequence[str]] = None) -> int:
    argv = list(sys.argv[1:] if argv is None else argv)
    try:
        if argv and argv[0] == "run":
            return _run(argv[1:])
        if argv and argv[0] == "flamegraph":
            from kelvorine import flamegraph_cli

            return flamegraph_cli.main(argv[1:])
        if argv and argv[0] == "unpack":
            from kelvorine import unpack_cli

            return unpack_cli.main(argv[1:])
        parser = _main_parser()
        namespace = parser.parse_args(argv)
        if namespace.command is None:
            parser.print_help()
            return 2
        return 0
    except UsageError as error:
        sys.stderr.write(f"{PROG}: error: {error}\n")
        return 2


if __name__ == "__main__":
    sys.exit(main())
