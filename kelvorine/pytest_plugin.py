"""A pytest plugin that profiles each test as its own Kelvorine job.

Installed with the package (entry point ``kelvorine.pytest_plugin``), and loadable by name with
``pytest -p kelvorine.pytest_plugin``. It does its work only when pytest itself runs under the
profiler with jobs left to the program::

    kelvorine run --multiple-jobs -m pytest [pytest options]

Each selected test (setup, call and teardown) is then one job whose id is the test's node id. The
tests worth opening (``--kelvorine-full-reports``: by default the heaviest by peak memory) get a
full report in their own directory below ``--kelvorine-dir``; the others' reports are not built.
The terminal summary ends with the tests of highest peak memory, every test counted.

With pytest-xdist (``-n N``) each worker is a profiled process of its own that runs its tests as
jobs; the controller, which prints pytest's summary, gathers their results (through xdist's
``workeroutput``) and prints the one table.

Under single-job mode, or without the profiler, it profiles nothing: it says so once when that is
worth saying, and never changes the outcome of a run.
"""

from __future__ import annotations

import hashlib
import os
import re
import shlex
import shutil
import sys
import time
from dataclasses import asdict, dataclass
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

FULL_REPORTS_VARIABLE = "KELVORINE_FULL_REPORTS"
# The table's rows, and no more: the table names the tests whose reports a user opens, and a full
# report costs about 15 ms for a small test (more for a larger one), three times a test of 5 ms,
# where the job of a test without one costs about a millisecond.
DEFAULT_FULL_REPORTS = f"heaviest={TABLE_ROWS}"
# workerinput / workeroutput keys of pytest-xdist.
_WORKER_ROOT_KEY = "kelvorine_dir"
_WORKER_RESULTS_KEY = "kelvorine"

_SIZE_UNITS = {"": 1024, "kib": 1, "k": 1, "mib": 1024, "m": 1024, "gib": 1024 * 1024, "g": 1024 * 1024}
_TIME_UNITS = {"": 1.0, "s": 1.0, "ms": 0.001, "min": 60.0}


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("kelvorine", "Kelvorine profiling (under `kelvorine run --multiple-jobs -m pytest`)")
    group.addoption(
        "--kelvorine-dir",
        dest="kelvorine_dir",
        default=None,
        metavar="DIR",
        help=f"directory that receives one report directory per test (default: {DEFAULT_DIRECTORY})",
    )
    group.addoption(
        "--kelvorine-full-reports",
        dest="kelvorine_full_reports",
        default=None,
        metavar="WHICH",
        help="which tests get a full report, comma-separated: heaviest=N (the N of highest peak memory), "
        "memory=SIZE (peak at least SIZE: 50MiB, 512KiB, 1GiB), time=DURATION (at least DURATION: 2s, 500ms), "
        f"all, none; every test keeps its line in the summary (default: ${FULL_REPORTS_VARIABLE} or "
        f"{DEFAULT_FULL_REPORTS})",
    )


@dataclass(frozen=True)
class FullReports:
    """Which tests get a full report: any test that meets one of the criteria."""

    every: bool = False
    heaviest: int = 0  # the N tests of highest peak memory
    memory_kib: Optional[int] = None  # peak memory at least this
    seconds: Optional[float] = None  # duration (setup, call, teardown) at least this

    @classmethod
    def parse(cls, text: str) -> "FullReports":
        """Reads "heaviest=10,memory=50MiB,time=2s", "all" or "none"; ValueError names what is wrong."""
        every, heaviest, memory_kib, seconds = False, 0, None, None
        for item in (part.strip() for part in text.split(",")):
            name, equals, value = (part.strip().lower() for part in item.partition("="))
            if name in ("all", "none") and not equals:
                every = every or name == "all"
            elif name == "heaviest" and value.isdigit():
                heaviest = max(heaviest, int(value))
            elif name == "memory" and equals:
                memory_kib = _parse_amount(value, _SIZE_UNITS, item)
            elif name == "time" and equals:
                seconds = _parse_amount(value, _TIME_UNITS, item)
            else:
                raise ValueError(
                    f"--kelvorine-full-reports: {item!r} is not one of heaviest=N, memory=SIZE, time=DURATION, all, none"
                )
        if memory_kib is not None:
            memory_kib = int(memory_kib)
        return cls(every, heaviest, memory_kib, seconds)

    def by_threshold(self, peak_kib: int, seconds: float) -> bool:
        """Whether a test gets its report whatever the other tests do."""
        return (
            self.every
            or (self.memory_kib is not None and peak_kib >= self.memory_kib)
            or (self.seconds is not None and seconds >= self.seconds)
        )


def _parse_amount(value: str, units: dict, item: str) -> float:
    match = re.fullmatch(r"([0-9]+(?:\.[0-9]*)?)\s*([a-z]*)", value)
    if not match or match.group(2) not in units:
        raise ValueError(f"--kelvorine-full-reports: {item!r}: expected a number with one of the units "
                         f"{', '.join(unit for unit in units if unit)}")
    return float(match.group(1)) * units[match.group(2)]


def full_reports_setting(config: pytest.Config) -> FullReports:
    text = config.getoption("kelvorine_full_reports", None) or os.environ.get(FULL_REPORTS_VARIABLE) or DEFAULT_FULL_REPORTS
    return FullReports.parse(text)


@dataclass
class TestRecord:
    """One profiled test, as the summary shows it."""

    node_id: str
    peak_kib: int
    seconds: float
    directory: Optional[str] = None  # the report directory, while the test has a full report
    by_threshold: bool = False  # the report stays whatever other tests do


def _ranking_key(record: TestRecord):
    # Highest peak first; among equal peaks, tests that have a report, then by node id.
    return (-record.peak_kib, record.directory is None, record.node_id)


def _drop_report(record: TestRecord) -> None:
    if record.directory is not None:
        shutil.rmtree(record.directory, ignore_errors=True)
        record.directory = None


def keep_heaviest_reports(records: list, heaviest: int) -> None:
    """Drops the reports that were kept only for being among the heaviest and are not among the
    `heaviest` tests of highest peak memory of `records`."""
    ranked = sorted(records, key=_ranking_key)
    for record in ranked[heaviest:]:
        if not record.by_threshold:
            _drop_report(record)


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
    """Runs each test as one job of the profiler and keeps each one's peak memory and duration;
    writes the full reports that `full_reports` asks for. In a pytest-xdist controller it runs no
    test: it starts the workers profiled and gathers what they found."""

    def __init__(self, config: pytest.Config, jobs, root: Path, full_reports: FullReports) -> None:
        self.config = config
        self.jobs = jobs
        self.root = root
        self.full_reports = full_reports
        self.records: dict[str, TestRecord] = {}  # node id -> record, in the order tests finished
        self.directories: dict[str, Path] = {}  # node id -> report directory
        self.owners: dict[str, str] = {}  # directory name -> node id
        self.failures: dict[str, str] = {}  # node id -> why it was not profiled
        self.started_at: dict[str, float] = {}
        # Records whose report is kept only for being among the heaviest tests, lightest first.
        self.heaviest: list[TestRecord] = []
        self.worker_notices: set[str] = set()
        self.environment: Optional[_WorkerEnvironment] = None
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
            # Without an output path: whether the report is worth writing is known at the end.
            self.jobs.start_job(node_id, None)
        except Exception as error:  # never fail the run: the test runs unprofiled
            self.failures[node_id] = str(error) or type(error).__name__
            return False
        self.started_at[node_id] = time.perf_counter()
        return True

    def _among_heaviest(self, peak_kib: int) -> bool:
        wanted = self.full_reports.heaviest
        return len(self.heaviest) < wanted or (wanted > 0 and peak_kib > self.heaviest[0].peak_kib)

    def _finish(self, node_id: str) -> None:
        seconds = time.perf_counter() - self.started_at.pop(node_id)
        peak = 0
        try:
            peak = int(self.jobs.job_status().get("peak_memory_kb", 0))
        except Exception:
            pass
        by_threshold = self.full_reports.by_threshold(peak, seconds)
        directory = None
        if by_threshold or self._among_heaviest(peak):
            directory = self._directory_for(node_id)
            try:
                self.jobs.set_output_path(str(directory))
            except Exception as error:
                self.failures[node_id] = str(error) or type(error).__name__
                directory = None
        try:
            self.jobs.finish_job()
        except Exception as error:
            self.failures[node_id] = str(error) or type(error).__name__
        # The peak the job ended with (a report's title shows the same); never below the one the
        # decision saw, since a job's peak only grows.
        record = TestRecord(node_id, self.results.peaks.pop(node_id, peak), seconds,
                            None if directory is None else str(directory), by_threshold)
        self.records[node_id] = record
        if directory is not None and not by_threshold:
            # Lightest first; a test goes before earlier ones of the same peak, so that of equal
            # tests the first ones keep their reports.
            at = next((i for i, kept in enumerate(self.heaviest) if kept.peak_kib >= record.peak_kib), len(self.heaviest))
            self.heaviest.insert(at, record)
            while len(self.heaviest) > self.full_reports.heaviest:
                _drop_report(self.heaviest.pop(0))
        workeroutput = getattr(self.config, "workeroutput", None)
        if workeroutput is not None:
            # Kept current after every test: what a worker found reaches the controller with
            # xdist's last message, however the worker's session ends.
            workeroutput[_WORKER_RESULTS_KEY] = {
                "records": [asdict(r) for r in self.records.values()],
                "failures": self.failures,
            }

    @pytest.hookimpl(hookwrapper=True)
    def pytest_runtest_protocol(self, item, nextitem):
        started = self._start(item.nodeid)
        try:
            yield
        finally:
            if started:
                self._finish(item.nodeid)

    # pytest-xdist's controller: the workers are started profiled (each its own run, with jobs left
    # to this plugin) and hand over their records when they are done.

    @pytest.hookimpl(optionalhook=True)
    def pytest_xdist_setupnodes(self, config, specs) -> None:
        if self.environment is None:
            self.environment = _WorkerEnvironment.apply()

    @pytest.hookimpl(optionalhook=True)
    def pytest_configure_node(self, node) -> None:
        node.workerinput[_WORKER_ROOT_KEY] = str(self.root)

    @pytest.hookimpl(optionalhook=True)
    def pytest_testnodedown(self, node, error) -> None:
        found = getattr(node, "workeroutput", {}).get(_WORKER_RESULTS_KEY)
        if found is None:
            return
        if "notice" in found:
            self.worker_notices.add(found["notice"])
        for fields in found.get("records", []):
            self.records[fields["node_id"]] = TestRecord(**fields)
        self.failures.update(found.get("failures", {}))

    def restore(self) -> None:
        self.results.remove()
        if self.environment is not None:
            self.environment.restore()
            self.environment = None

    def pytest_terminal_summary(self, terminalreporter) -> None:
        write = terminalreporter.write_line
        records = list(self.records.values())
        # Each worker kept its own heaviest: only the heaviest of the whole run keep their reports.
        keep_heaviest_reports(records, self.full_reports.heaviest)
        if records:
            top = sorted(records, key=_ranking_key)[:TABLE_ROWS]
            terminalreporter.write_sep("=", f"kelvorine: highest peak memory ({len(top)} of {len(records)} tests)")
            sizes = [format_size(record.peak_kib) for record in top]
            width = max(len("peak"), *map(len, sizes))
            write(f"{'peak':>{width}}  test  (report directory)")
            for record, size in zip(top, sizes):
                where = Path(record.directory).name if record.directory else "no full report"
                write(f"{size:>{width}}  {record.node_id}  ({where})")
            reported = sum(record.directory is not None for record in records)
            write(f"reports: {self.root}{os.sep}<report directory>{os.sep}index.html "
                  f"({reported} of {len(records)} tests have a full report; see --kelvorine-full-reports)")
        for notice in sorted(self.worker_notices):
            write(f"kelvorine: {notice}")
        if self.failures:
            node_id, reason = next(iter(self.failures.items()))
            write(f"kelvorine: {len(self.failures)} test(s) not profiled, e.g. {node_id}: {reason}")


class _WorkerEnvironment:
    """The environment in which a pytest-xdist controller starts its workers: each one starts as a
    profiled program of its own with jobs left to the program (as `kelvorine run --multiple-jobs`
    starts one), instead of as a child that reports to this process, which runs no test and whose
    single job slot could not hold the workers' tests running at the same time. Only workers are
    started from the controller; the previous values come back when the run is over."""

    _NAMES = ("LD_PRELOAD", "__KELVORINE_START", "__KELVORINE_IPC_DIRECTORY")

    def __init__(self, saved: dict) -> None:
        self.saved = saved

    @classmethod
    def apply(cls) -> Optional["_WorkerEnvironment"]:
        from kelvorine._library import library_path
        from kelvorine.launcher import IPC_DIRECTORY_VARIABLE, profiled_environment

        try:
            library = library_path()
        except FileNotFoundError:
            return None  # the workers start as children and say so
        ipc_directory = os.getenv(IPC_DIRECTORY_VARIABLE) or _process_environment(IPC_DIRECTORY_VARIABLE)
        saved = {name: os.environ.get(name) for name in cls._NAMES}
        if ipc_directory is not None:
            saved[IPC_DIRECTORY_VARIABLE] = ipc_directory
        environment = profiled_environment(library, "multiple")
        for name in ("LD_PRELOAD", "__KELVORINE_START"):
            os.environ[name] = environment[name]
        # The run's IPC directory would make each worker a child of this process: gone from the
        # process environment (os.environ of a profiled root does not hold it).
        os.environ.pop(IPC_DIRECTORY_VARIABLE, None)
        os.unsetenv(IPC_DIRECTORY_VARIABLE)
        return cls(saved)

    def restore(self) -> None:
        for name, value in self.saved.items():
            if value is None:
                os.environ.pop(name, None)
                os.unsetenv(name)
            elif name == "__KELVORINE_IPC_DIRECTORY":
                os.putenv(name, value)  # back in the process environment only, as it was
            else:
                os.environ[name] = value


def _process_environment(name: str) -> Optional[str]:
    """`name` in the process environment (the C library's), which os.environ may not show."""
    import ctypes

    getenv = ctypes.CDLL(None).getenv
    getenv.restype = ctypes.c_char_p
    value = getenv(os.fsencode(name))
    return None if value is None else os.fsdecode(value)


class _WorkerNotice:
    """A pytest-xdist worker that cannot profile its tests tells the controller why."""

    def __init__(self, config: pytest.Config, text: str) -> None:
        config.workeroutput[_WORKER_RESULTS_KEY] = {"notice": text}


def pytest_configure(config: pytest.Config) -> None:
    try:
        _configure(config)
    except Exception as error:  # the plugin never stops a test run
        config.pluginmanager.register(_Notice(f"profiling tests is off: {error}"), _NOTICE_PLUGIN_NAME)


def _configure(config: pytest.Config) -> None:
    workerinput = getattr(config, "workerinput", None)
    if workerinput is not None:
        # A pytest-xdist worker: its controller speaks for the run, and names the directory.
        if _WORKER_ROOT_KEY not in workerinput:
            return  # the controller is not profiling tests
        state, jobs = _profiler_state()
        if state == "multiple":
            plugin = _JobPerTest(config, jobs, Path(workerinput[_WORKER_ROOT_KEY]), full_reports_setting(config))
            plugin.results.install()
            config.pluginmanager.register(plugin, _JOBS_PLUGIN_NAME)
        else:
            _WorkerNotice(config, "tests run by pytest-xdist workers were not profiled: the workers did not "
                                  "start as profiled programs of their own")
        return
    state, jobs = _profiler_state()
    if state == "multiple":
        base = Path(config.invocation_params.dir)
        root = base / (config.getoption("kelvorine_dir") or DEFAULT_DIRECTORY)
        plugin = _JobPerTest(config, jobs, root, full_reports_setting(config))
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
        plugin.restore()
