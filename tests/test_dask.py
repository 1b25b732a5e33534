"""Profiling a Dask cluster's workers (`kelvorine.dask.profile`), with real processes: a scheduler
and workers started as programs of their own on the loopback interface, the workers under
`kelvorine run --multiple-jobs` in the ways `dask worker` can be started, and the client here.
"""

from __future__ import annotations

import gzip
import json
import os
import signal
import stat
import subprocess
import sys
import time
import warnings
from pathlib import Path

import pytest

from conftest import clean_environment, kelvorine_command, running_in_ci
from test_exports import pprof_profile_class

try:
    import distributed
except ImportError:  # installed by the test extra: missing only on a developer's machine
    if running_in_ci():
        raise
    pytest.skip("dask[distributed] is not installed", allow_module_level=True)

import kelvorine.dask  # noqa: E402
from kelvorine.cluster_report import safe_directory_name  # noqa: E402

MiB = 1 << 20
HELD = 60 * MiB
# A held amount within sampling error: the profiler reports allocations by the MiB.
TOLERANCE = 3 * MiB
START_TIMEOUT = 180  # workers under the profiler start slowly on a loaded 2-core machine

# The tasks: defined in a module of their own that the workers do not have, so that they travel
# by value, with their names and file.
TASKS_SOURCE = '''
def hold_sixty_mib():
    """Allocates 60 MiB that stay in the worker as the task's result."""
    return bytearray(60 * 1024 * 1024)

def square(x):
    return x * x
'''


def _tasks():
    namespace = {"__name__": "kelvorine_dask_test_tasks"}
    exec(compile(TASKS_SOURCE, "dask_test_tasks.py", "exec"), namespace)
    return namespace


TASKS = _tasks()


class Cluster:
    """A scheduler and workers as separate process groups; everything is killed at the end."""

    def __init__(self, directory: Path) -> None:
        self.directory = directory
        self.tmpdir = directory / "tmpdir"
        self.tmpdir.mkdir(parents=True, exist_ok=True)
        self.env = clean_environment(self.tmpdir)
        self.scheduler_file = directory / "scheduler.json"
        self.processes: dict = {}
        self.client = None

    def _start(self, name: str, command: list) -> subprocess.Popen:
        log = open(self.directory / f"{name}.log", "wb")
        process = subprocess.Popen(
            command, env=self.env, cwd=self.directory, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
            start_new_session=True,
        )
        log.close()
        self.processes[name] = process
        return process

    def start_scheduler(self) -> None:
        self._start(
            "scheduler",
            [sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0",
             "--no-dashboard", "--scheduler-file", str(self.scheduler_file)],
        )
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            try:
                if json.loads(self.scheduler_file.read_text()).get("address"):
                    break
            except (OSError, ValueError):
                pass
            assert self.processes["scheduler"].poll() is None, self.log("scheduler")
            assert time.monotonic() < deadline, "the scheduler did not start"
            time.sleep(0.05)  # polling for the scheduler's file, not waiting for it
        self.client = distributed.Client(scheduler_file=str(self.scheduler_file), timeout=START_TIMEOUT)

    def start_worker(self, name: str, program: list, profiled: bool = True, options: tuple = (),
                     named: bool = True) -> None:
        """Starts worker `name` as `program` (["-m", "distributed.cli.dask_worker"], ...); an
        unnamed worker is named after its address by Dask."""
        arguments = [*program, "--scheduler-file", str(self.scheduler_file), *(["--name", name] if named else []),
                     "--host", "127.0.0.1", "--nworkers", "1", "--nthreads", "1", "--no-dashboard", *options]
        if profiled:
            command = [*kelvorine_command(), "run", "--multiple-jobs", *arguments]
        else:
            command = [sys.executable, *arguments]
        self._start(name, command)

    def wait_for_workers(self, *names: str, unnamed: str = None, known: tuple = ()) -> dict:
        """Waits until the scheduler knows workers `names`, and worker `unnamed` (started
        without a name: the one address not in `known` nor among `names`); returns name ->
        address."""
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            found = {str(w["name"]): a for a, w in self.client.scheduler_info(n_workers=-1)["workers"].items()}
            if all(name in found for name in names):
                addresses = {name: found[name] for name in names}
                others = set(found.values()) - set(known) - set(addresses.values())
                if unnamed is None:
                    return addresses
                if len(others) == 1:
                    return {**addresses, unnamed: others.pop()}
            for name in (*names, *([unnamed] if unnamed else [])):
                assert self.processes[name].poll() is None, self.log(name)
            assert time.monotonic() < deadline, f"workers {names} {unnamed or ''} did not join"
            time.sleep(0.05)

    def kill(self, name: str) -> None:
        os.killpg(self.processes[name].pid, signal.SIGKILL)
        self.processes[name].wait()

    def log(self, name: str) -> str:
        return (self.directory / f"{name}.log").read_text(errors="replace")[-4000:]

    def close(self) -> None:
        if self.client is not None:
            self.client.close()
        for process in self.processes.values():
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
            process.wait()


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    """A scheduler, two profiled workers (one through distributed's own module, one through
    `python -m dask worker`, both with their nanny) and one worker without the profiler."""
    cluster = Cluster(tmp_path_factory.mktemp("cluster"))
    try:
        cluster.start_scheduler()
        cluster.start_worker("w1", ["-m", "distributed.cli.dask_worker"])
        cluster.start_worker("w2", ["-m", "dask", "worker"])
        cluster.start_worker("plain", ["-m", "distributed.cli.dask_worker"], profiled=False)
        cluster.addresses = cluster.wait_for_workers("w1", "w2", "plain")
        yield cluster
    finally:
        cluster.close()


def held_by(prof: Path, function: str) -> int:
    """Bytes that the stacks of `prof` ending in `function` hold."""
    total = 0
    for line in prof.read_text().splitlines():
        frames, _, amount = line.rpartition(" ")
        if frames.rpartition(";")[2].endswith(f"({function})"):
            total += int(amount)
    return total


def profiled_warnings(caught) -> list:
    return [str(w.message) for w in caught if issubclass(w.category, kelvorine.dask.ProfilingWarning)]


def test_cluster_report_holds_each_workers_report_and_the_summed_peak(cluster, tmp_path):
    client = cluster.client
    out = tmp_path / "reports" / "cluster"
    with warnings.catch_warnings(record=True):
        warnings.simplefilter("always")
        with kelvorine.dask.profile(client, out) as report:
            held = [client.submit(TASKS["hold_sixty_mib"], workers=[cluster.addresses[n]], pure=False)
                    for n in ("w1", "w2")]
            distributed.wait(held, timeout=START_TIMEOUT)
    assert [f.result().__len__() for f in held] == [HELD, HELD]
    del held

    assert sorted(w.name for w in report.workers) == ["w1", "w2"]
    for name in ("w1", "w2"):
        worker = out / name
        for file in ("index.html", "peak-memory.prof", "performance.prof", "peak-memory.svg", "profile.pb.gz"):
            assert (worker / file).is_file(), file
        assert abs(held_by(worker / "peak-memory.prof", "hold_sixty_mib") - HELD) <= TOLERANCE
    summed = held_by(out / "peak-memory.prof", "hold_sixty_mib")
    assert abs(summed - 2 * HELD) <= 2 * TOLERANCE

    page = (out / "index.html").read_text()
    for text in ("Sum of each worker&#x27;s peak", 'href="w1/index.html"', 'href="w2/index.html"',
                 cluster.addresses["w1"], cluster.addresses["w2"], 'data="peak-memory.svg"', 'data="performance.svg"'):
        assert text in page
    assert "http://" not in page and "https://" not in page  # loads nothing from the network
    for svg in ("peak-memory.svg", "peak-memory-reversed.svg"):
        assert "hold_sixty_mib" in (out / svg).read_text()
    # Frames labelled as in the workers' own graphs: a file by its path below sys.path.
    assert 'data-label="distributed/worker.py:' in (out / "peak-memory.svg").read_text()
    for svg in ("performance.svg", "performance-reversed.svg"):
        assert (out / svg).read_text().startswith("<?xml")
    # The exports of the merged stacks agree with the merged .prof files.
    memory_total = sum(int(line.rpartition(" ")[2]) for line in (out / "peak-memory.prof").read_text().splitlines())
    runtime = [line.rpartition(" ") for line in (out / "performance.prof").read_text().splitlines()]
    speedscope = json.loads((out / "profile.speedscope.json").read_text())
    assert sum(speedscope["profiles"][1]["weights"]) == memory_total
    profile = pprof_profile_class()()
    profile.ParseFromString(gzip.decompress((out / "profile.pb.gz").read_bytes()))
    strings = list(profile.string_table)
    assert [(strings[t.type], strings[t.unit]) for t in profile.sample_type] == [
        ("cpu", "samples"), ("wait", "samples"), ("space", "bytes")]
    totals = [sum(sample.value[kind] for sample in profile.sample) for kind in range(3)]
    assert totals == [
        sum(int(n) for frames, _, n in runtime if frames.endswith("\u27a4 CPU \u27a4")),
        sum(int(n) for frames, _, n in runtime if not frames.endswith("\u27a4 CPU \u27a4")),
        memory_total,
    ]
    names = {strings[f.system_name] for f in profile.function}
    assert "hold_sixty_mib" in names
    # Owner-only, all the way down.
    for path in [out, *out.rglob("*")]:
        mode = stat.S_IMODE(path.lstat().st_mode)
        assert mode == (0o700 if path.is_dir() else 0o600), (path, oct(mode))


def test_worker_without_profiler_is_named_in_one_warning_and_results_are_unchanged(cluster, tmp_path):
    client = cluster.client
    expected = client.gather(client.map(TASKS["square"], range(40), pure=False))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with kelvorine.dask.profile(client, tmp_path / "cluster"):
            # Every worker takes part, the unprofiled one too.
            addresses = list(cluster.addresses.values())
            futures = [client.submit(TASKS["square"], x, workers=[addresses[x % 3]], pure=False) for x in range(40)]
            got = client.gather(futures)
    assert got == expected
    lines = profiled_warnings(caught)
    assert len(lines) == 1, lines
    assert "plain" in lines[0] and cluster.addresses["plain"] in lines[0] and "not running under the profiler" in lines[0]
    assert "w1" not in lines[0] and "w2" not in lines[0]


def test_the_block_does_not_fail_when_its_warnings_are_made_errors(cluster, tmp_path):
    client = cluster.client
    with warnings.catch_warnings():
        warnings.simplefilter("error", kelvorine.dask.ProfilingWarning)
        # The unprofiled worker is named at the start, the refused reports at the end.
        with kelvorine.dask.profile(client, tmp_path / "cluster", max_report_size=1000) as report:
            got = client.gather(client.map(TASKS["square"], range(10), pure=False))
    assert got == [x * x for x in range(10)]
    assert len(report.problems) == 2


def test_a_report_larger_than_the_limit_is_refused_with_a_message(cluster, tmp_path):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with kelvorine.dask.profile(cluster.client, tmp_path / "cluster", max_report_size=1000) as report:
            pass
    lines = [line for line in profiled_warnings(caught) if "larger than the limit" in line]
    assert sorted(line.split()[2] for line in lines) == ["w1", "w2"], lines
    assert report.workers == []
    assert "larger than the limit" in (tmp_path / "cluster" / "index.html").read_text()


def test_a_worker_that_joins_during_the_block_reports_and_a_lost_one_is_named(tmp_path):
    cluster = Cluster(tmp_path / "cluster")
    try:
        cluster.start_scheduler()
        # The console script `dask`, with a nanny and without a name (Dask names it after its
        # address); and a worker without a nanny.
        cluster.start_worker("keeps", [str(Path(sys.executable).parent / "dask"), "worker"], named=False)
        cluster.start_worker("dies", ["-m", "distributed.cli.dask_worker"], options=("--no-nanny",))
        addresses = cluster.wait_for_workers("dies", unnamed="keeps")
        client = cluster.client
        out = tmp_path / "reports"
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            with kelvorine.dask.profile(client, out) as report:
                cluster.start_worker("joins", ["-m", "distributed.cli.dask_worker"], named=False)
                addresses.update(cluster.wait_for_workers(unnamed="joins", known=tuple(addresses.values())))
                held = [client.submit(TASKS["hold_sixty_mib"], workers=[addresses[n]], pure=False)
                        for n in ("keeps", "dies", "joins")]
                distributed.wait(held, timeout=START_TIMEOUT)
                cluster.kill("dies")
                deadline = time.monotonic() + START_TIMEOUT
                while addresses["dies"] in client.scheduler_info(n_workers=-1)["workers"]:
                    assert time.monotonic() < deadline, "the scheduler did not notice the lost worker"
                    time.sleep(0.05)
        unnamed = sorted(addresses[n] for n in ("joins", "keeps"))
        assert sorted(w.name for w in report.workers) == unnamed
        for worker in report.workers:
            directory = out / worker.directory
            assert worker.directory == worker.name.replace("://", "_").replace(":", "_")
            assert abs(held_by(directory / "peak-memory.prof", "hold_sixty_mib") - HELD) <= TOLERANCE
            # The job is the worker's, named as the worker is, though its nanny started it.
            assert f"Job ID: <code>{worker.name}</code>" in (directory / "index.html").read_text()
        assert sorted(p.name for p in out.iterdir() if p.is_dir()) == sorted(w.directory for w in report.workers)
        lost = [line for line in profiled_warnings(caught) if "dies" in line]
        assert len(lost) == 1 and addresses["dies"] in lost[0] and "lost" in lost[0], profiled_warnings(caught)
        assert "dies" in (out / "index.html").read_text()
    finally:
        cluster.close()


LOCAL_CLUSTER_PROGRAM = """
import json, sys, warnings
from distributed import Client, LocalCluster, wait
import kelvorine.dask

def hold_sixty_mib():
    return bytearray(60 * 1024 * 1024)

if __name__ == "__main__":
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None) as cluster, Client(cluster) as client:
        workers = sorted(client.scheduler_info(n_workers=-1)["workers"])
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            # Inside a profiled program the workers are its children: the block says so, and the
            # run's own report holds them.
            with kelvorine.dask.profile(client, sys.argv[1]):
                held = [client.submit(hold_sixty_mib, workers=[a], pure=False) for a in workers]
                wait(held)
                sizes = [len(f.result()) for f in held]
        print(json.dumps({"sizes": sizes, "warnings": [str(w.message) for w in caught
                                                       if w.category is kelvorine.dask.ProfilingWarning]}))
"""


def test_local_cluster_in_a_profiled_program_reports_its_workers_as_children(tmp_path, write_script, run_profiled):
    script = write_script(LOCAL_CLUSTER_PROGRAM)
    report = tmp_path / "report"
    result = run_profiled(["-o", report, script, tmp_path / "cluster"], timeout=START_TIMEOUT * 2)
    assert result.returncode == 0, result.stderr[-4000:]
    printed = json.loads(result.stdout.splitlines()[-1])
    assert printed["sizes"] == [HELD, HELD]
    assert len(printed["warnings"]) == 1 and "already runs a job" in printed["warnings"][0], printed
    # Both workers' 60 MiB, held at once, in the run's own report.
    assert abs(held_by(report / "peak-memory.prof", "hold_sixty_mib") - 2 * HELD) <= 2 * TOLERANCE


@pytest.mark.parametrize(
    "name, expected",
    [
        ("w1", "w1"),
        ("../../etc/passwd", "_.._etc_passwd"),
        ("/abs/path", "_abs_path"),
        (".hidden", "hidden"),
        ("...", "worker"),
        ("", "worker"),
        ("index.html", "index.html-2"),
        ("a b\\c:d", "a_b_c_d"),
        (0, "0"),
    ],
)
def test_worker_names_become_safe_directory_names(name, expected):
    assert safe_directory_name(name, {"index.html"}) == expected


def test_names_that_collapse_to_the_same_directory_stay_apart():
    taken = set()
    assert [safe_directory_name(n, taken) for n in ("a/b", "a:b", "a_b")] == ["a_b", "a_b-2", "a_b-3"]


def test_importing_kelvorine_does_not_import_dask(run_plain):
    result = run_plain(["-c", "import sys, kelvorine, kelvorine.dask, kelvorine.cluster_report; "
                              "print(sorted(m for m in ('dask', 'distributed') if m in sys.modules))"])
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "[]"
