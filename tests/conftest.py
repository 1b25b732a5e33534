"""Shared fixtures: writing small target programs and running them under `kelvorine run` or plainly.

The tests exercise the installed package. Every profiled run gets its own TMPDIR (so IPC directories
land in the test's temporary directory) and an environment without any Kelvorine variables or
preloads inherited from the shell that runs the tests.
"""

from __future__ import annotations

import ctypes
import html
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import textwrap
from pathlib import Path
from typing import Callable, Mapping, Optional, Sequence, Union

import pytest

TIMEOUT_SECONDS = 60

# Variables that would change what a profiled run does; never taken from the test runner.
_CLEARED_PREFIXES = ("KELVORINE_", "__KELVORINE_")
_CLEARED_NAMES = {"LD_PRELOAD", "DYLD_INSERT_LIBRARIES", "PYTHONSAFEPATH", "PYTHONPATH"}

IPC_DIRECTORY_NAME = re.compile(r"\.tmp[A-Za-z0-9]{6}")

EnvValue = Union[str, bytes, None]


def kelvorine_command() -> list[str]:
    """The installed `kelvorine` command of this interpreter."""
    script = Path(sys.executable).parent / "kelvorine"
    if script.is_file():
        return [str(script)]
    return [sys.executable, "-P", "-m", "kelvorine"]


def clean_environment(tmpdir: Path, overrides: Optional[Mapping[str, EnvValue]] = None) -> dict:
    """os.environ without Kelvorine's variables, with TMPDIR set; None in `overrides` removes."""
    env: dict = {
        name: value
        for name, value in os.environ.items()
        if not name.startswith(_CLEARED_PREFIXES) and name not in _CLEARED_NAMES
    }
    env["TMPDIR"] = str(tmpdir)
    for name, value in (overrides or {}).items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env


def run_process(
    command: Sequence[str],
    *,
    env: Mapping,
    cwd: Optional[Path] = None,
    timeout: float = TIMEOUT_SECONDS,
    preexec_fn: Optional[Callable[[], None]] = None,
    stdin: Optional[str] = None,
) -> subprocess.CompletedProcess:
    """Runs `command` in its own process group; on timeout the whole group is killed and reaped."""
    process = subprocess.Popen(
        list(command),
        env=dict(env),
        cwd=cwd,
        stdin=subprocess.PIPE if stdin is not None else subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        errors="replace",
        start_new_session=True,
        preexec_fn=preexec_fn,
    )
    try:
        stdout, stderr = process.communicate(stdin, timeout=timeout)
    except BaseException:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.communicate()
        raise
    finally:
        # Reap anything of the group left behind by the program (e.g. a background subprocess).
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
    return subprocess.CompletedProcess(process.args, process.returncode, stdout, stderr)


def running_in_ci() -> bool:
    """True under continuous integration (CI=true), where everything the tests need is installed."""
    return os.environ.get("CI", "").lower() in ("true", "1", "yes")


def skip_unless_ci(reason: str) -> None:
    """Skips the test for a missing tool on a developer's machine; fails it in CI, where the tool
    is installed by scripts/install-deps.sh and its absence is a fault of the set-up."""
    if running_in_ci():
        pytest.fail(f"{reason} (required under CI)")
    pytest.skip(reason)


def chromium() -> str:
    """Headless Chromium's path; where it is not installed the test is skipped, or fails in CI."""
    for candidate in (shutil.which("chromium"), "/usr/bin/chromium"):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    skip_unless_ci("chromium is not installed")


def probe_in_chromium(document: Path, tmp_path: Path, *options: str, budget_ms: int = 5000) -> dict:
    """Opens `document` in headless Chromium (with `options`) for `budget_ms` of virtual time and
    returns what a probe script in it left, as JSON, in the root element's data-probe attribute."""
    # Chromium starts helper processes of its own: run_process starts it in a new session (its own
    # process group) and kills the whole group in a finally block, after it exits or times out.
    result = run_process(
        [
            chromium(),
            "--headless",
            "--no-sandbox",
            "--disable-gpu",
            f"--user-data-dir={tmp_path / 'profile'}",
            *options,
            f"--virtual-time-budget={budget_ms}",
            "--dump-dom",
            document.as_uri(),
        ],
        env=os.environ,  # not a TMPDIR below tmp_path: its socket paths would grow too long
        timeout=120,
    )
    match = re.search(r'data-probe="([^"]*)"', result.stdout)
    assert match, f"no probe result; chromium said: {result.stderr[-2000:]}"
    return json.loads(html.unescape(match.group(1)))


# For programs that check what the profiler tracked: `tracked()` gives the current and peak bytes
# (and fails when tracking is not running); `tracking_status()` is 0 while it runs. Called through
# ctypes.CDLL, so that the interpreter lock is released while the state thread answers.
TRACKED_MEMORY = """\
import ctypes
from kelvorine._library import library_path

MiB = 1 << 20
_tracker = ctypes.CDLL(library_path())
_tracker.kelvorine_get_allocated_memory.argtypes = [ctypes.POINTER(ctypes.c_uint64)] * 2
_tracker.kelvorine_get_allocated_memory.restype = ctypes.c_int
_current, _peak = ctypes.c_uint64(), ctypes.c_uint64()

def tracking_status():
    return _tracker.kelvorine_get_allocated_memory(ctypes.byref(_current), ctypes.byref(_peak))

def tracked():
    \"\"\"(current, peak) tracked bytes.\"\"\"
    if tracking_status() != 0:
        raise SystemExit("memory tracking is not running")
    return _current.value, _peak.value
"""


@pytest.fixture
def profiled_tmpdir(tmp_path: Path) -> Path:
    """The TMPDIR of the profiled runs of one test (where their IPC directories are created)."""
    directory = tmp_path / "tmpdir"
    directory.mkdir()
    return directory


@pytest.fixture
def write_script(tmp_path: Path) -> Callable[..., Path]:
    """write_script(source, name="prog.py") -> path of a dedented Python file below tmp_path."""

    def write(source: str, name: str = "prog.py") -> Path:
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(source))
        return path

    return write


@pytest.fixture
def run_profiled(tmp_path: Path, profiled_tmpdir: Path) -> Callable[..., subprocess.CompletedProcess]:
    """run_profiled(args, env=None, cwd=tmp_path, ...) runs `kelvorine run *args`.

    `env` holds overrides of the clean environment (None removes a variable).
    """

    def run(
        args: Sequence[str],
        env: Optional[Mapping[str, EnvValue]] = None,
        cwd: Optional[Path] = None,
        **kwargs,
    ) -> subprocess.CompletedProcess:
        return run_process(
            [*kelvorine_command(), "run", *map(str, args)],
            env=clean_environment(profiled_tmpdir, env),
            cwd=cwd or tmp_path,
            **kwargs,
        )

    return run


@pytest.fixture
def run_json(write_script, run_profiled) -> Callable[..., tuple]:
    """run_json(source, *args, env=None) -> (the JSON of the last line printed, the run): `source`
    (dedented) runs under `kelvorine run --multiple-jobs` with `args`, and must succeed."""

    def run(source: str, *args, env: Optional[Mapping[str, EnvValue]] = None) -> tuple:
        script = write_script(source, "probe.py")
        result = run_profiled(["--multiple-jobs", script, *args], env=env)
        assert result.returncode == 0, result.stderr
        return json.loads(result.stdout.splitlines()[-1]), result

    return run


@pytest.fixture
def run_plain(tmp_path: Path, profiled_tmpdir: Path) -> Callable[..., subprocess.CompletedProcess]:
    """run_plain(args, env=None, cwd=tmp_path, ...) runs `python *args` unprofiled.

    The interpreter is the one running the tests, in the same clean environment and TMPDIR as
    `run_profiled`; `env` holds overrides (None removes a variable).
    """

    def run(
        args: Sequence[str],
        env: Optional[Mapping[str, EnvValue]] = None,
        cwd: Optional[Path] = None,
        **kwargs,
    ) -> subprocess.CompletedProcess:
        return run_process(
            [sys.executable, *map(str, args)],
            env=clean_environment(profiled_tmpdir, env),
            cwd=cwd or tmp_path,
            **kwargs,
        )

    return run


@pytest.fixture
def assert_output_as_unprofiled(run_plain, run_profiled) -> Callable[..., None]:
    """assert_output_as_unprofiled(script, *args): the plain run succeeds, and the run under
    `kelvorine run --multiple-jobs` ends with the same status, standard output and standard error."""

    def check(script: Path, *args: str) -> None:
        plain = run_plain([script, *args])
        assert plain.returncode == 0, plain.stderr
        profiled = run_profiled(["--multiple-jobs", script, *args])
        assert (profiled.returncode, profiled.stdout, profiled.stderr) == (
            plain.returncode,
            plain.stdout,
            plain.stderr,
        )

    return check


def without_profiler_lines(text: str) -> str:
    """Standard error without the profiler's own messages (lines starting with "=kelvorine=")."""
    return "".join(line for line in text.splitlines(keepends=True) if not line.startswith("=kelvorine="))


def ipc_directories(tmpdir: Path) -> list[Path]:
    """The IPC directories that profiled runs created in `tmpdir`."""
    return sorted(p for p in tmpdir.iterdir() if IPC_DIRECTORY_NAME.fullmatch(p.name))


def _drop_dac_override() -> None:
    # Runs in the child before exec: without CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH in the
    # bounding set, root after exec is subject to file permissions like anyone else.
    libc = ctypes.CDLL(None, use_errno=True)
    for capability in (1, 2):
        if libc.prctl(24, capability, 0, 0, 0) != 0:  # PR_CAPBSET_DROP
            raise OSError(ctypes.get_errno(), "prctl(PR_CAPBSET_DROP)")


@pytest.fixture
def permission_bound(tmp_path: Path) -> Optional[Callable[[], None]]:
    """A preexec_fn under which file permissions apply to the child (None when they already do).

    Skips the test when running as root without the means to give up the override.
    """
    if os.geteuid() != 0:
        return None
    probe = tmp_path / "permission-probe"
    probe.mkdir(mode=0o500)
    try:
        result = subprocess.run(
            ["sh", "-c", 'touch "$1/x"', "sh", str(probe)],
            preexec_fn=_drop_dac_override,
            capture_output=True,
        )
    except (OSError, subprocess.SubprocessError):
        pytest.skip("cannot run a child without CAP_DAC_OVERRIDE")
    finally:
        probe.chmod(0o700)
    if result.returncode == 0:
        pytest.skip("file permissions do not apply to this user")
    return _drop_dac_override
