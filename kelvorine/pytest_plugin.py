"""A pytest plugin that profiles each test as its own Kelvorine job.

Installed with the package (entry point ``kelvorine.pytest_plugin``), and loadable by name with
``pytest -p kelvorine.pytest_plugin``. It does its work only when pytest itself runs under the
profiler with jobs left to the program::

    kelvorine run --multiple-jobs -m pytest [pytest options]

Each selected test (setup, call and teardown) is then one job whose id is the test's node id, and
whose report goes to its own directory below ``--kelvorine-dir``; the terminal summary ends with
the tests of highest peak memory. Under single-job mode, or without the profiler, it profiles
nothing: it says so once when that is worth saying, and never changes the outcome of a run.
"""

from __future__ import annotations

import hashlib
import os
import re
import shlex
import sys
from pathlib import Path
from typing import Optional

import pytest

from kelvorine._job_results import ResultRecorder, format_size

PLUGIN_NAME = "kelvorine.pytest_plugin"
DEFAULT_DIRECTORY = "kelvorine-reports"
TABLE_ROWS = 10
# Report directory names keep this much of the node id, then a hash of the whole id.
READABLE_NAME_LENGTH = 80
HASH_LENGTH = 12
_UNSAFE_RUN = re.compile(r"[^A-Za-z0-9._-]+")
_DOTS = re.compile(r"\.\.+")

_JOBS_PLUGIN_NAME = "kelvorine-jobs"
_NOTICE_PLUGIN_NAME = "kelvorine-notice"


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("kelvorine", "Kelvorine profiling (under `kelvorine run --multiple-jobs -m pytest`)")
    group.addoption(
        "--kelvorine-dir",
        dest="kelvorine_dir",
        default=None,
        metavar="DIR",
        help=f"directory that receives one report directory per test (default: {DEFAULT_DIRECTORY})",
    )


def report_directory_name(node_id: str) -> str:
    """A directory name for the report of test `node_id`: readable, a single path component that
    holds no "..", at most READABLE_NAME_LENGTH + HASH_LENGTH + 1 characters, and different
    for different node ids (the hash covers the whole id)."""
    digest = hashlib.sha256(node_id.encode("utf-8", "surrogatepass")).hexdigest()[:HASH_LENGTH]
    readable = _DOTS.sub("_", _UNSAFE_RUN.sub("_", node_id)).strip("._-")[:READABLE_NAME_LENGTH].rstrip("._-")
    return f"{readable}-{digest}" if readable else digest


def _rerun_command(config: pytest.Config) -> str:
    args = [str(arg) for arg in config.invocation_params.args]
    return shlex.join(["kelvorine", "run", "--multiple-jobs", "-m", "pytest", *args])


def _asked_for(config: pytest.Config) -> bool:
    """Whether the user named the plugin (-p, PYTEST_PLUGINS) or one of its options, as opposed
    to it being loaded only because it is installed."""
    if config.getoption("kelvorine_dir", None) is not None:
        return True
    named = list(getattr(config.option, "plugins", None) or [])
    named += [name.strip() for name in os.environ.get("PYTEST_PLUGINS", "").split(",")]
    return PLUGIN_NAME in named


def _profiler_state():
    """("off", None) without the profiler in this process, ("child", None) in a process started
    by a profiled one, ("single", None) when a job already runs, ("multiple", jobs module)."""
    if "_kelvorine_setup" not in sys.modules:
        return "off", None
    from kelvorine.api import _load_module

    jobs = _load_module("_kelvorine_jobs")
    if not jobs.is_parent_process():
        return "child", None
    if jobs.job_status().get("in_job"):
        return "single", None
    return "multiple", jobs


class _Notice:
    """One line at the end of the run saying why tests were not profiled."""

    def __init__(self, text: str) -> None:
        self.text = text

    def pytest_terminal_summary(self, terminalreporter) -> None:
        terminalreporter.write_line(f"kelvorine: {self.text}")


class _JobPerTest:
    """Runs each test as one job of the profiler and keeps each one's peak memory."""

    def __init__(self, config: pytest.Config, jobs, root: Path) -> None:
        self.config = config
        self.jobs = jobs
        self.root = root
        self.directories: dict[str, Path] = {}  # node id -> report directory
        self.owners: dict[str, str] = {}  # directory name -> node id
        self.peaks: dict[str, int] = {}  # node id -> peak memory in KiB
        self.failures: dict[str, str] = {}  # node id -> why it was not profiled
        # The profiler's own end-of-job lines would land between pytest's progress marks; the
        # summary table says it all.
        self.results = ResultRecorder()

    def _directory_for(self, node_id: str) -> Path:
        if node_id in self.directories:
            return self.directories[node_id]
        name = report_directory_name(node_id)
        candidate, number = name, 1
        while self.owners.get(candidate, node_id) != node_id:
            number += 1
            candidate = f"{name}-{number}"
        self.owners[candidate] = node_id
        self.directories[node_id] = self.root / candidate
        return self.directories[node_id]

    def _start(self, node_id: str) -> bool:
        try:
            directory = self._directory_for(node_id)
            directory.mkdir(parents=True, exist_ok=True)
            self.jobs.start_job(node_id, str(directory))
        except Exception as error:  # never fail the run: the test runs unprofiled
            self.failures[node_id] = str(error) or type(error).__name__
            return False
        return True

    def _finish(self, node_id: str) -> None:
        peak = 0
        try:
            peak = int(self.jobs.job_status().get("peak_memory_kb", 0))
        except Exception:
            pass
        try:
            self.jobs.finish_job()
        except Exception as error:
            self.failures[node_id] = str(error) or type(error).__name__
        self.peaks[node_id] = self.results.peaks.pop(node_id, peak)

    @pytest.hookimpl(hookwrapper=True)
    def pytest_runtest_protocol(self, item, nextitem):
        started = self._start(item.nodeid)
        try:
            yield
        finally:
            if started:
                self._finish(item.nodeid)

    def pytest_terminal_summary(self, terminalreporter) -> None:
        write = terminalreporter.write_line
        if self.peaks:
            top = sorted(self.peaks.items(), key=lambda entry: (-entry[1], entry[0]))[:TABLE_ROWS]
            terminalreporter.write_sep(
                "=", f"kelvorine: highest peak memory ({len(top)} of {len(self.peaks)} tests)"
            )
            sizes = [format_size(peak) for _, peak in top]
            width = max(len("peak"), *map(len, sizes))
            write(f"{'peak':>{width}}  test  (report directory)")
            for (node_id, _), size in zip(top, sizes):
                write(f"{size:>{width}}  {node_id}  ({self.directories[node_id].name})")
            write(f"reports: {self.root}{os.sep}<report directory>{os.sep}index.html")
        if self.failures:
            node_id, reason = next(iter(self.failures.items()))
            write(f"kelvorine: {len(self.failures)} test(s) not profiled, e.g. {node_id}: {reason}")


def pytest_configure(config: pytest.Config) -> None:
    try:
        _configure(config)
    except Exception as error:  # the plugin never stops a test run
        config.pluginmanager.register(_Notice(f"profiling tests is off: {error}"), _NOTICE_PLUGIN_NAME)


def _configure(config: pytest.Config) -> None:
    if hasattr(config, "workerinput"):
        return  # a pytest-xdist worker: its controller speaks for the run
    state, jobs = _profiler_state()
    if state == "multiple":
        base = Path(config.invocation_params.dir)
        root = base / (config.getoption("kelvorine_dir") or DEFAULT_DIRECTORY)
        plugin = _JobPerTest(config, jobs, root)
        plugin.results.install()
        config.pluginmanager.register(plugin, _JOBS_PLUGIN_NAME)
    elif state == "single":
        config.pluginmanager.register(
            _Notice(
                "the whole run is one job; to profile each test as its own job run "
                f"`{_rerun_command(config)}`"
            ),
            _NOTICE_PLUGIN_NAME,
        )
    elif state == "off" and _asked_for(config):
        config.pluginmanager.register(
            _Notice(f"tests were not profiled (pytest is not running under Kelvorine); run `{_rerun_command(config)}`"),
            _NOTICE_PLUGIN_NAME,
        )


def pytest_unconfigure(config: pytest.Config) -> None:
    plugin: Optional[_JobPerTest] = config.pluginmanager.get_plugin(_JOBS_PLUGIN_NAME)
    if plugin is not None:
        plugin.results.remove()
