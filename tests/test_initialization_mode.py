"""_kelvorine_setup: the InitializationMode class, once-only module creation, and the refusal of a
second initialisation."""

from __future__ import annotations

import operator
import sys
import textwrap

import pytest

from conftest import clean_environment, run_process

# Loading the module runs no initialisation: it only creates the class and the function.
from kelvorine._library import load_module

setup = load_module("_kelvorine_setup")
Mode = setup.InitializationMode

NAMES = ["ParentProcessSingleJob", "ParentProcessMultipleJobs", "ChildProcessPostFork"]


def mode(name: str):
    return getattr(Mode, name)


@pytest.mark.parametrize("value, name", list(enumerate(NAMES)))
def test_value_and_repr(value, name):
    instance = mode(name)
    assert type(instance) is Mode
    assert int(instance) == value
    assert repr(instance) == f"InitializationMode.{name}"


def test_each_access_yields_a_fresh_instance():
    first, second = Mode.ParentProcessSingleJob, Mode.ParentProcessSingleJob
    assert first is not second
    assert first == second


@pytest.mark.parametrize(
    "left, op, right, expected",
    [
        ("ParentProcessSingleJob", operator.eq, 0, True),
        ("ParentProcessMultipleJobs", operator.eq, 1, True),
        ("ChildProcessPostFork", operator.eq, 2, True),
        ("ParentProcessSingleJob", operator.eq, 1, False),
        ("ParentProcessSingleJob", operator.ne, 1, True),
        ("ParentProcessSingleJob", operator.ne, 0, False),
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
def test_equality(left, op, right, expected):
    # A name in the right column stands for another fresh instance of that mode.
    other = mode(right) if isinstance(right, str) else right
    assert op(mode(left), other) is expected
    assert op(other, mode(left)) is expected  # reflected


@pytest.mark.parametrize("op", [operator.lt, operator.le, operator.gt, operator.ge])
@pytest.mark.parametrize("other", [1, 0, "ParentProcessMultipleJobs"])
def test_ordering_raises_type_error(op, other):
    right = mode(other) if isinstance(other, str) else other
    with pytest.raises(TypeError):
        op(Mode.ParentProcessSingleJob, right)
    with pytest.raises(TypeError):
        op(right, Mode.ParentProcessSingleJob)


@pytest.mark.parametrize("argument", [0, "ParentProcessSingleJob", None, Mode])
def test_initialize_rejects_anything_but_an_instance(argument):
    with pytest.raises(TypeError):
        setup.kelvorine_initialize(argument)


def test_initialize_has_its_docstring():
    assert setup.kelvorine_initialize.__doc__ == (
        "Minimal initialization, just enough that we can get some logging going in\n"
        "case things go wrong, and to do some other initialization. Call from Python\n"
        "on startup."
    )


def run_python(source: str, tmp_path):
    tmpdir = tmp_path / "tmpdir"
    tmpdir.mkdir(exist_ok=True)
    return run_process(
        [sys.executable, "-P", "-c", textwrap.dedent(source)], env=clean_environment(tmpdir), cwd=tmp_path
    )


@pytest.mark.parametrize("name", ["_kelvorine_setup", "_kelvorine_jobs", "_kelvorine_fork", "_kelvorine_child_ipc"])
def test_a_module_is_created_once_per_process(tmp_path, name):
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
        tmp_path,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("ImportError:"), result.stdout + result.stderr


def test_second_initialize_fails_with_the_internal_error(tmp_path):
    result = run_python(
        """\
        from kelvorine import api
        from kelvorine._library import load_module
        setup = load_module("_kelvorine_setup")
        assert issubclass(setup.InternalError, BaseException)
        assert not issubclass(setup.InternalError, Exception)
        api.initialize("ParentProcessMultipleJobs")
        try:
            api.initialize("ParentProcessMultipleJobs")
        except Exception as error:
            print("ordinary exception:", type(error).__name__)
        except setup.InternalError as error:
            print("internal error:", type(error).__module__, type(error).__qualname__, "|", error)
        """,
        tmp_path,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("internal error: _kelvorine_setup InternalError |"), result.stdout
    assert "logger is already installed" in result.stdout
    assert "Traceback" not in result.stderr


def test_initialize_returns_none_and_programs_started_afterwards_lack_the_preload(tmp_path):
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
        tmp_path,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["libm.so.6", "unset"]
