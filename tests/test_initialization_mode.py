"""_kelvorine_setup: the InitializationMode class, once-only module creation, and the refusal of a
second initialisation.

Every check runs in a child interpreter: the test runner never loads the profiler's library."""

from __future__ import annotations

import ast
import json
import operator
import re
import textwrap

import pytest

NAMES = ["ParentProcessSingleJob", "ParentProcessMultipleJobs", "ChildProcessPostFork"]

# Evaluates the expressions given as arguments in a fresh interpreter that has loaded the module
# (loading runs no initialisation), so nothing of the profiler is ever loaded into the test runner.
EVALUATE = """\
import json, sys
from kelvorine._library import load_module
setup = load_module("_kelvorine_setup")
Mode = setup.InitializationMode
outcomes = []
for expression in sys.argv[1:]:
    try:
        outcomes.append(["returned", repr(eval(expression))])
    except BaseException as error:
        outcomes.append(["raised", type(error).__name__])
print(json.dumps(outcomes))
"""


@pytest.fixture
def evaluate(run_plain):
    """evaluate(*expressions) -> [("returned", repr) or ("raised", exception name), ...].

    The expressions see `setup` (the module) and `Mode` (its InitializationMode class).
    """

    def run(*expressions: str) -> list[tuple[str, str]]:
        result = run_plain(["-P", "-c", EVALUATE, *expressions])
        assert result.returncode == 0, result.stderr
        return [tuple(outcome) for outcome in json.loads(result.stdout)]

    return run


def returned(value) -> tuple[str, str]:
    return ("returned", repr(value))


RAISED_TYPE_ERROR = ("raised", "TypeError")


@pytest.mark.parametrize("value, name", list(enumerate(NAMES)))
def test_value_and_repr(evaluate, value, name):
    assert evaluate(f"type(Mode.{name}) is Mode", f"int(Mode.{name})", f"repr(Mode.{name})") == [
        returned(True),
        returned(value),
        returned(f"InitializationMode.{name}"),
    ]


SYMBOLS = {
    operator.eq: "==",
    operator.ne: "!=",
    operator.lt: "<",
    operator.le: "<=",
    operator.gt: ">",
    operator.ge: ">=",
}


def operand(value) -> str:
    """A mode's name stands for a fresh instance of that mode; anything else for itself."""
    return f"Mode.{value}" if isinstance(value, str) else repr(value)


@pytest.mark.parametrize(
    "left, op, right, expected",
    [
        ("ParentProcessSingleJob", operator.eq, 0, True),
        ("ParentProcessMultipleJobs", operator.eq, 1, True),
        ("ChildProcessPostFork", operator.eq, 2, True),
        ("ParentProcessSingleJob", operator.eq, 1, False),
        ("ParentProcessSingleJob", operator.ne, 1, True),
        ("ParentProcessSingleJob", operator.ne, 0, False),
        ("ParentProcessSingleJob", operator.eq, "ParentProcessSingleJob", True),  # two accesses
        ("ChildProcessPostFork", operator.eq, "ChildProcessPostFork", True),
        ("ChildProcessPostFork", operator.ne, "ChildProcessPostFork", False),
        ("ParentProcessSingleJob", operator.eq, "ParentProcessMultipleJobs", False),
        ("ParentProcessSingleJob", operator.ne, "ParentProcessMultipleJobs", True),
        ("ParentProcessSingleJob", operator.eq, -1, False),
        ("ParentProcessSingleJob", operator.eq, 2**64, False),  # too large for a C long
        ("ParentProcessSingleJob", operator.eq, -(2**64), False),
        # Other types are NotImplemented on our side: Python falls back to identity.
        ("ParentProcessSingleJob", operator.eq, 0.0, False),
        ("ParentProcessSingleJob", operator.ne, 0.0, True),
        ("ParentProcessSingleJob", operator.eq, None, False),
        ("ParentProcessSingleJob", operator.eq, b"0", False),
    ],
)
def test_equality(evaluate, left, op, right, expected):
    # The result is the bool itself, both ways round (the right side reflected).
    mode, other, symbol = operand(left), operand(right), SYMBOLS[op]
    assert evaluate(f"{mode} {symbol} {other}", f"{other} {symbol} {mode}") == [returned(expected)] * 2


@pytest.mark.parametrize("op", [operator.lt, operator.le, operator.gt, operator.ge])
@pytest.mark.parametrize("other", [1, 0, "ParentProcessMultipleJobs"])
def test_ordering_raises_type_error(evaluate, op, other):
    mode, right, symbol = operand("ParentProcessSingleJob"), operand(other), SYMBOLS[op]
    assert evaluate(f"{mode} {symbol} {right}", f"{right} {symbol} {mode}") == [RAISED_TYPE_ERROR] * 2


@pytest.mark.parametrize("argument", ["0", "'ParentProcessSingleJob'", "None", "Mode"])
def test_initialize_rejects_anything_but_an_instance(evaluate, argument):
    assert evaluate(f"setup.kelvorine_initialize({argument})") == [RAISED_TYPE_ERROR]


def run_python(source: str, run_plain):
    return run_plain(["-P", "-c", textwrap.dedent(source)])


@pytest.mark.parametrize("name", ["_kelvorine_setup", "_kelvorine_jobs", "_kelvorine_fork", "_kelvorine_child_ipc"])
def test_a_module_is_created_once_per_process(run_plain, name):
    result = run_python(
        f"""\
        import ctypes
        from kelvorine._library import library_path, load_module
        load_module({name!r})
        init = getattr(ctypes.PyDLL(library_path()), "PyInit_{name}")
        init.restype = ctypes.py_object
        try:
            init()
        except ImportError as error:
            print("ImportError:", error)
        """,
        run_plain,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("ImportError:"), result.stdout + result.stderr


def test_second_native_initialize_fails_with_the_internal_error_the_apis_does_nothing(run_plain):
    result = run_python(
        """\
        from kelvorine import api
        from kelvorine._library import load_module
        setup = load_module("_kelvorine_setup")
        assert issubclass(setup.InternalError, BaseException)
        assert not issubclass(setup.InternalError, Exception)
        api.initialize("ParentProcessMultipleJobs")
        api.initialize("ParentProcessMultipleJobs")  # the API's second call does nothing
        try:
            setup.kelvorine_initialize(setup.InitializationMode.ParentProcessMultipleJobs)
        except Exception as error:
            print("ordinary exception:", type(error).__name__)
        except setup.InternalError as error:
            print("internal error:", type(error).__module__, type(error).__qualname__, "|", error)
        """,
        run_plain,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("internal error: _kelvorine_setup InternalError |"), result.stdout
    assert "logger is already installed" in result.stdout
    assert "Traceback" not in result.stderr


def test_initialize_returns_none_and_programs_started_afterwards_lack_the_preload(run_plain):
    """Initialisation from the Python API (no launcher): getenv loses the preload, os.environ keeps it."""
    result = run_python(
        """\
        import os, subprocess
        os.environ["LD_PRELOAD"] = "libm.so.6"  # also the process environment (putenv)
        from kelvorine import api
        from kelvorine._library import load_module
        setup = load_module("_kelvorine_setup")
        assert setup.kelvorine_initialize(setup.InitializationMode.ParentProcessMultipleJobs) is None
        print(os.environ.get("LD_PRELOAD"))
        print(subprocess.run(["sh", "-c", 'echo "${LD_PRELOAD-unset}"'], capture_output=True, text=True).stdout)
        """,
        run_plain,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["libm.so.6", "unset"]
