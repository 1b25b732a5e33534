"""Profiling a Dask cluster's workers as jobs, with one report for the cluster.

On the client::

    import kelvorine.dask

    with kelvorine.dask.profile(client, "reports/cluster"):
        client.compute(...).result()

Each worker runs under the profiler with jobs left to the program::

    kelvorine run --multiple-jobs -m distributed.cli.dask_worker SCHEDULER ...

When the block begins, every worker starts a job named after the worker (``client.run``); a
worker plugin registered for the block starts one in workers that join while it runs. When the
block ends, every worker finishes its job into a private temporary directory and sends the files
back as the return value of ``client.run``: nothing travels but over Dask's own connections. The
client writes each worker's report into a directory of its own and the cluster page beside them
(``kelvorine.cluster_report``).

Under a Nanny (the default of ``dask worker``), the profiled program is the nanny and the worker
process is its child, which reports its memory and answers the samples of the nanny's jobs: the
job runs in the nanny, asked by its worker over the worker's connection to it.

Workers where no job can start (not under the profiler, or a job of the whole run going on) are
named in one warning, and the computation runs on them as it would without the block. Nothing of
the block ever makes the computation fail: its own failures become warnings.

This module is imported on the client and in every worker; Dask is imported only by the
functions that need it, so ``import kelvorine`` never imports Dask.
"""

from __future__ import annotations

import asyncio
import os
import shutil
import sys
import tempfile
import threading
import uuid
import warnings

# A worker's report travels back to the client whole: larger reports are refused with a message
# saying so, and the other workers' reports still arrive.
DEFAULT_MAX_REPORT_SIZE = 256 * 1024 * 1024

_RUN_HINT = "run it as `kelvorine run --multiple-jobs -m distributed.cli.dask_worker ...`"


class ProfilingWarning(UserWarning):
    """What the block could not do: workers not profiled, reports lost or too large."""


# --- In the process that holds a worker's job (the worker, or its nanny) ------------------------


class _HeldJob:
    """A job this process runs for one block (`token`) and one worker."""

    def __init__(self, token: str, job_id: str, owner: str, directory: str, recorder) -> None:
        self.token = token
        self.job_id = job_id
        self.owner = owner  # the address of the worker, or of the nanny, whose job it is
        self.directory = directory
        self.recorder = recorder


_LOCK = threading.Lock()
_HELD: dict = {}  # token -> _HeldJob
_cleanup_registered = False


def _jobs_module():
    """The profiler's job API of this process, or a text saying why there is none."""
    if "_kelvorine_setup" not in sys.modules:
        return None, f"not running under the profiler ({_RUN_HINT})"
    from kelvorine.api import _load_module

    jobs = _load_module("_kelvorine_jobs")
    if not jobs.is_parent_process():
        return None, "child"
    return jobs, None


def _remove_held_directories() -> None:
    # At exit, the directories of jobs that never finished (the client went away).
    for held in list(_HELD.values()):
        shutil.rmtree(held.directory, ignore_errors=True)


def _start_here(token: str, job_id: str, owner: str, rename: bool = True) -> dict:
    """Starts the job of block `token` in this process for `owner` (a worker's or a nanny's
    address), named `job_id`, once; a later start by the same owner renames the job when
    `rename` is set (a nanny starts it before its worker, whose name it may not know; the worker
    names it).

    Returns {"started": True, "pid": ...}, or {"started": False, "reason": ...}; "reason" is
    "child" when this process is a child of a profiled program (its parent holds the jobs).
    """
    global _cleanup_registered
    with _LOCK:
        held = _HELD.get(token)
        if held is not None:
            if held.owner == owner:
                if rename and job_id != held.job_id:
                    try:
                        _jobs_module()[0].set_job_id(job_id)
                        held.recorder.peaks.pop(held.job_id, None)
                        held.job_id = job_id
                    except Exception:  # noqa: BLE001 - the report keeps the first name
                        pass
                return {"started": True, "pid": os.getpid()}
            return {
                "started": False,
                "reason": f"it shares a profiled process with worker {held.job_id}, whose job covers it "
                "(one job runs per process)",
            }
        jobs, reason = _jobs_module()
        if jobs is None:
            return {"started": False, "reason": reason}
        try:
            if jobs.job_status().get("in_job"):
                return {
                    "started": False,
                    "reason": "its profiled process already runs a job (a run of `kelvorine run` without "
                    "--multiple-jobs is one report of its own, which holds this worker)",
                }
            from kelvorine._job_results import ResultRecorder

            directory = tempfile.mkdtemp(prefix="kelvorine-dask-")  # owner-only
            recorder = ResultRecorder()
            try:
                jobs.start_job(job_id, directory)
            except BaseException:
                shutil.rmtree(directory, ignore_errors=True)
                raise
            # The job's end is told to the client, not printed here: the report's place is temporary.
            recorder.install()
            _HELD[token] = _HeldJob(token, job_id, owner, directory, recorder)
            if not _cleanup_registered:
                import atexit

                atexit.register(_remove_held_directories)
                _cleanup_registered = True
        except Exception as error:  # noqa: BLE001 - the worker goes on unprofiled
            return {"started": False, "reason": f"its job could not start: {error}"}
        return {"started": True, "pid": os.getpid()}


def _read_report(directory: str, max_size: int) -> tuple:
    """(files, error): the report's files by relative path, or the reason they are not sent."""
    paths = []
    total = 0
    for root, _dirs, names in os.walk(directory):
        for name in names:
            path = os.path.join(root, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            total += os.path.getsize(path)
            paths.append(path)
    if not paths:
        return None, "its job wrote no report"
    if total > max_size:
        mib = 1024 * 1024
        return None, (
            f"its report ({total / mib:.1f} MiB) is larger than the limit of {max_size / mib:.1f} MiB "
            "(max_report_size); it was not sent"
        )
    files = {}
    for path in paths:
        with open(path, "rb") as handle:
            files[os.path.relpath(path, directory)] = handle.read()
    return files, None


def _finish_blocking(token: str, max_size: int, collect: bool) -> dict:
    with _LOCK:
        held = _HELD.pop(token, None)
    if held is None:
        return {"error": "no job of this block ran in its process (it may have been restarted)"}
    try:
        jobs, _ = _jobs_module()
        if jobs is not None:
            jobs.finish_job()
        held.recorder.remove()
        if not collect:
            return {}
        files, error = _read_report(held.directory, max_size)
        peak = held.recorder.peaks.get(held.job_id)
        # The search path labels the cluster's graphs as the worker's own are labelled.
        return {"files": files, "error": error, "peak_kib": peak, "sys_path": list(sys.path)}
    except Exception as error:  # noqa: BLE001
        return {"error": f"its report could not be read: {error}"}
    finally:
        shutil.rmtree(held.directory, ignore_errors=True)


async def _finish_here(token: str, max_size: int, collect: bool = True) -> dict:
    """Finishes the job of block `token` in this process and returns its report's files.

    Writing the report takes a while: it runs off the event loop, which keeps serving."""
    return await asyncio.get_running_loop().run_in_executor(None, _finish_blocking, token, max_size, collect)


# --- In a worker process ----------------------------------------------------------------------

# (token, worker address) -> the task that finds where the worker's job runs (a process may hold
# several workers: a LocalCluster of threads).
_OUTCOMES: dict = {}


async def _on_nanny(worker, function, *args):
    """Runs `function(*args)` in the worker's nanny, over the worker's own connection to it."""
    from distributed.protocol.pickle import dumps

    response = await worker.rpc(worker.nanny).run(function=dumps(function), args=dumps(args), kwargs=dumps({}))
    if response.get("status") != "OK":
        raise RuntimeError(str(response.get("exception") or response))
    return response["result"]


def _describe(worker) -> dict:
    return {"name": str(worker.name), "address": str(worker.address)}


async def _decide(token: str, worker) -> dict:
    """Starts the worker's job of block `token` in this process, or else in its nanny; returns
    where it runs ("holder") or why it does not ("reason")."""
    name = str(worker.name)
    outcome = _start_here(token, name, str(worker.address))
    if not outcome["started"] and outcome["reason"] == "child" and getattr(worker, "nanny", None):
        try:
            outcome = dict(await _on_nanny(worker, _start_here, token, name, str(worker.nanny)), holder="nanny")
        except Exception as error:  # noqa: BLE001
            outcome = {"started": False, "reason": f"its nanny could not start the job: {error}"}
    if not outcome["started"] and outcome["reason"] == "child":
        outcome["reason"] = "it is a child process of a profiled program, whose report holds it"
    return outcome


def _decision(token: str, worker) -> asyncio.Future:
    """The one task that decides where the worker's job of block `token` runs."""
    key = (token, str(worker.address))
    task = _OUTCOMES.get(key)
    if task is None:
        task = _OUTCOMES[key] = asyncio.ensure_future(_decide(token, worker))
    return task


def _in_a_child() -> bool:
    return _jobs_module()[1] == "child"


async def _finish_where_held(worker, outcome: dict, token: str, max_size: int, collect: bool = True) -> dict:
    """Finishes the worker's job of block `token` where `outcome` says it runs (here, or in the
    worker's nanny)."""
    if outcome.get("holder") == "nanny":
        return await _on_nanny(worker, _finish_here, token, max_size, collect)
    return await _finish_here(token, max_size, collect)


async def _start_on_worker(token: str, dask_worker=None) -> dict:
    """Starts the worker's job of block `token` (in this process or in its nanny), once; returns
    where it runs or why it does not."""
    outcome = await _decision(token, dask_worker)
    return {**_describe(dask_worker), **outcome}


async def _finish_on_worker(token: str, max_size: int, dask_worker=None) -> dict:
    """Finishes the worker's job of block `token` and returns its report's files."""
    worker = dask_worker
    task = _OUTCOMES.pop((token, str(worker.address)), None)
    if task is None:
        return {**_describe(worker), "error": "it ran no job of this block"}
    outcome = await task
    if not outcome["started"]:
        return {**_describe(worker), "error": outcome["reason"], "unprofiled": True}
    try:
        result = await _finish_where_held(worker, outcome, token, max_size)
    except Exception as error:  # noqa: BLE001
        result = {"error": f"its report could not be collected: {error}"}
    return {**_describe(worker), **result}


async def _discard_on_worker(token: str, worker) -> None:
    """Ends a job of block `token` that is still running (the block ended without collecting it,
    or the worker closes) and removes its files."""
    task = _OUTCOMES.pop((token, str(worker.address)), None)
    if task is None:
        return
    try:
        outcome = await task
        if not outcome.get("started"):
            return
        await _finish_where_held(worker, outcome, token, 0, collect=False)
    except Exception:  # noqa: BLE001 - a closing worker or nanny
        pass


def _block_plugins(token: str) -> tuple:
    """The nanny plugin and the worker plugin of block `token`: a worker that joins starts its
    job (under a nanny, the nanny starts it before the worker process exists, and the worker
    names it once the nanny answers); a worker or nanny that leaves, or the block's end, ends a
    job left running.

    The classes are made here so that they travel by value: a worker without this package still
    starts (its plugins do nothing) instead of failing to load them."""
    from distributed.diagnostics.plugin import NannyPlugin, WorkerPlugin

    class KelvorineBlockWorkerPlugin(WorkerPlugin):
        async def setup(self, worker):
            try:
                from kelvorine.dask import _decision, _in_a_child
            except Exception:  # noqa: BLE001 - not installed there: the warning names the worker
                return
            task = _decision(token, worker)
            if not _in_a_child():
                # The job runs here: started before the worker takes a task.
                await task
            # In a nanny's child the job runs in the nanny, whose plugin started it; the nanny
            # answers only once its worker has started, which waits for this setup.

        async def teardown(self, worker):
            try:
                from kelvorine.dask import _discard_on_worker
            except Exception:  # noqa: BLE001
                return
            await _discard_on_worker(token, worker)

    class KelvorineBlockNannyPlugin(NannyPlugin):
        restart = False

        def setup(self, nanny):
            try:
                from kelvorine.dask import _start_here
            except Exception:  # noqa: BLE001
                return
            # Named after the nanny until its worker names the job (which may have happened).
            name = nanny.name if nanny.name is not None else nanny.address
            _start_here(token, str(name), str(nanny.address), rename=False)

        async def teardown(self, nanny):
            try:
                from kelvorine.dask import _finish_here
            except Exception:  # noqa: BLE001
                return
            await _finish_here(token, 0, False)

    return KelvorineBlockNannyPlugin(), KelvorineBlockWorkerPlugin()


# --- On the client ----------------------------------------------------------------------------


class ClusterProfile:
    """What a `profile` block gathered; its `path` holds the cluster page (``index.html``)."""

    def __init__(self, path: str) -> None:
        self.path = path
        self.workers: list = []  # kelvorine.cluster_report.WorkerReport, one per report written
        self.problems: list = []  # one line per worker without a report


def _warn(message: str) -> None:
    try:
        warnings.warn(message, ProfilingWarning, stacklevel=4)
    except Exception:  # noqa: BLE001 - warnings turned into errors: the computation still goes on
        import logging

        logging.getLogger("kelvorine").warning("%s", message)


class profile:  # noqa: N801 - used as a context manager, like open()
    """``with kelvorine.dask.profile(client, "reports/cluster"):`` profiles every worker of
    `client`'s cluster as one job for the duration of the block, and writes one report for the
    cluster into `path`: a directory per worker with its full report, and ``index.html``.

    `max_report_size` bounds the bytes of one worker's report sent back to the client."""

    def __init__(self, client, path, max_report_size: int = DEFAULT_MAX_REPORT_SIZE) -> None:
        self.client = client
        self.path = os.fspath(path)
        self.max_report_size = int(max_report_size)
        self.token = uuid.uuid4().hex
        self.plugin_name = f"kelvorine-profile-{self.token}"
        self.result = ClusterProfile(self.path)
        self._active = False
        self._started: dict = {}  # address -> name of the workers whose job started
        self._unprofiled: set = set()  # addresses named in the warning at the start
        self._started_at = 0.0

    def __enter__(self) -> ClusterProfile:
        import time

        self._started_at = time.time()
        if getattr(self.client, "asynchronous", False):
            _warn("kelvorine.dask.profile needs a synchronous Client; the block runs unprofiled")
            return self.result
        try:
            self._begin()
            self._active = True
        except Exception as error:  # noqa: BLE001 - the computation goes on unprofiled
            _warn(f"kelvorine.dask.profile could not start profiling, the block runs unprofiled: {error}")
            self._unregister()
        return self.result

    def _begin(self) -> None:
        # The plugins first: a worker that joins from now on starts its job itself. Those present
        # start theirs during the registration; client.run then says where each one's job runs
        # (starting it, if a plugin could not be loaded there).
        for plugin in _block_plugins(self.token):
            try:
                self.client.register_plugin(plugin, name=self.plugin_name)
            except Exception:  # noqa: BLE001 - a worker that failed to load it answers below
                pass
        outcomes = self.client.run(_start_on_worker, self.token, on_error="return")
        unprofiled = []
        for address, outcome in sorted(outcomes.items()):
            if isinstance(outcome, BaseException):
                reason = _error_text(outcome)
                if isinstance(outcome, (ImportError, AttributeError)):
                    reason = f"Kelvorine is not installed there ({reason})"
                unprofiled.append(f"{address}: {reason}")
                self._unprofiled.add(address)
            elif outcome.get("started"):
                self._started[address] = outcome["name"]
            else:
                unprofiled.append(f"{outcome['name']} ({address}): {outcome['reason']}")
                self._unprofiled.add(address)
        if unprofiled:
            _warn(
                f"kelvorine.dask.profile: {len(unprofiled)} worker(s) not profiled, the computation runs "
                "on them as without the block: " + "; ".join(unprofiled)
            )

    def __exit__(self, *exc_info) -> None:
        if not self._active:
            return
        self._active = False
        try:
            self._end()
        except Exception as error:  # noqa: BLE001 - never the computation's failure
            _warn(f"kelvorine.dask.profile could not write the cluster report: {error}")
        finally:
            self._unregister()

    def _unregister(self) -> None:
        for nanny in (False, True):
            try:
                self.client.unregister_worker_plugin(self.plugin_name, nanny=nanny)
            except Exception:  # noqa: BLE001 - not registered, or the cluster is gone
                pass

    def _end(self) -> None:
        import time

        from kelvorine import cluster_report

        results = self.client.run(_finish_on_worker, self.token, self.max_report_size, on_error="return")
        finished_at = time.time()
        reports, problems = [], []
        for address, result in sorted(results.items()):
            if address in self._unprofiled:
                continue
            if isinstance(result, BaseException):
                name = self._started.get(address, address)
                problems.append(f"worker {name} ({address}) gave no report: {_error_text(result)}")
            elif result.get("files"):
                reports.append(result)
            elif result.get("unprofiled"):
                problems.append(f"worker {result['name']} ({address}) joined during the block unprofiled: {result['error']}")
            else:
                problems.append(f"worker {result['name']} ({address}) gave no report: {result['error']}")
        for address, name in sorted(self._started.items()):
            if address not in results:
                problems.append(
                    f"worker {name} ({address}) was lost during the block (it left the cluster or died); "
                    "its report is lost"
                )
        for line in problems:
            _warn(f"kelvorine.dask.profile: {line}")
        scheduler = getattr(getattr(self.client, "scheduler", None), "address", None)
        written = cluster_report.write_cluster_report(
            self.path, reports, problems, scheduler=scheduler, started=self._started_at, finished=finished_at
        )
        self.result.workers = written
        self.result.problems = problems


def _error_text(error: BaseException) -> str:
    text = str(error)
    return f"{type(error).__name__}: {text}" if text else type(error).__name__
