"""The job lifecycle and the Python job API (`_kelvorine_jobs`), in real profiled runs.

Most programs run under `kelvorine run --multiple-jobs` and drive jobs themselves. What the
profiler tells the user at the end of a job goes through `kelvorine.api._log_result`, which a
program can replace to see the values it is given.
"""

from __future__ import annotations

import json
import textwrap

import pytest

PRELUDE = """\
import json, os, sys, time
import kelvorine.api
from kelvorine.api import _load_module

jobs = _load_module("_kelvorine_jobs")

def record_results():
    \"\"\"Replaces _log_result; prints each call's arguments as one JSON line on stdout.\"\"\"
    def log_result(*args):
        secs, job_id, download_key, decryption_key, report_path, peak = args
        print("RESULT " + json.dumps({
            "secs": secs, "job_id": job_id, "download_key": download_key,
            "decryption_key": decryption_key,
            "report_path": None if report_path is None else [type(report_path).__name__, str(report_path)],
            "peak_kb_is_int": isinstance(peak, int) and peak >= 0,
        }), flush=True)
    kelvorine.api._log_result = log_result
"""

RESULT = "RESULT "


@pytest.fixture
def run_jobs(write_script, run_profiled):
    """run_jobs(body, env=None, single=False): PRELUDE + body under `kelvorine run`."""

    def run(body: str, env=None, single: bool = False):
        script = write_script(PRELUDE + textwrap.dedent(body), "jobs.py")
        result = run_profiled([script] if single else ["--multiple-jobs", script], env=env)
        assert result.returncode == 0, result.stdout + result.stderr
        return result

    return run


def results(stdout: str) -> list:
    return [json.loads(line[len(RESULT):]) for line in stdout.splitlines() if line.startswith(RESULT)]


def printed(stdout: str) -> list:
    return [json.loads(line) for line in stdout.splitlines() if line and not line.startswith(RESULT)]


def test_module_functions_and_docstrings(run_jobs):
    result = run_jobs(
        """
        names = [n for n in ("set_job_id", "start_job", "finish_job", "job_status", "abort_profiling",
                             "is_parent_process")]
        print(json.dumps([getattr(jobs, n).__doc__ for n in names]))
        """
    )
    assert printed(result.stdout) == [
        [
            "Set the job ID for the current job. Called from kelvorine/api.py.",
            "Start a new job, the Python API.",
            "Finish the current job.",
            "Get the job status.",
            "Completely shut down profiling.",
            "Are we parent process?",
        ]
    ]


def test_job_status_through_a_job(run_jobs):
    result = run_jobs(
        """
        record_results()
        print(json.dumps(jobs.job_status()))
        jobs.set_job_id("ignored")            # no job: nothing happens
        jobs.start_job("first")
        print(json.dumps(jobs.job_status()))
        jobs.set_job_id("renamed")
        print(json.dumps(jobs.job_status()["id"]))
        jobs.finish_job()
        print(json.dumps(jobs.job_status()))
        print(json.dumps(jobs.finish_job()))  # no job: nothing happens
        jobs.start_job("")
        jobs.set_job_id("x")
        print(json.dumps(jobs.job_status()["id"]))
        jobs.finish_job()
        """
    )
    no_job, running, renamed, after, finish_again, other = printed(result.stdout)
    assert no_job == {"in_job": False} and after == {"in_job": False}
    assert running.pop("peak_memory_kb") >= 0
    assert running == {"in_job": True, "id": "first", "download_key": "N/A", "decryption_key": "N/A"}
    assert renamed == "renamed" and other == "x"
    assert finish_again is None
    assert [r["job_id"] for r in results(result.stdout)] == ["renamed", "x"]


def test_a_job_without_an_id_reads_not_set(run_jobs, write_script):
    # An id is required by start_job; the single job of `kelvorine run` may have none.
    result = run_jobs(
        """
        record_results()
        print(json.dumps(jobs.job_status()["id"]))
        """,
        single=True,
    )
    assert printed(result.stdout) == ["Not set"]
    assert [r["job_id"] for r in results(result.stdout)] == [None]


def test_second_start_job_fails_and_keeps_the_first(run_jobs):
    result = run_jobs(
        """
        jobs.start_job("first")
        try:
            jobs.start_job("second")
        except RuntimeError as error:
            print(json.dumps([str(error), jobs.job_status()["id"]]))
        jobs.finish_job()
        """
    )
    assert printed(result.stdout) == [["Can't start a job if a job is already running", "first"]]


def test_values_handed_to_the_package(run_jobs, tmp_path):
    output = tmp_path / "report"
    result = run_jobs(
        f"""
        import pathlib
        record_results()
        before = int(time.time())
        jobs.start_job("with-path", {str(output)!r})
        jobs.finish_job()
        jobs.start_job("path-like", output_path=pathlib.Path({str(output)!r}))
        jobs.finish_job()
        jobs.start_job("no-path", output_path=None)
        jobs.finish_job()
        print(json.dumps(before))
        """
    )
    (before,) = printed(result.stdout)
    with_path, path_like, no_path = results(result.stdout)
    for r in (with_path, path_like, no_path):
        assert before <= r["secs"] <= before + 60
        assert r["download_key"] is None and r["decryption_key"] is None
        assert r["peak_kb_is_int"]
    assert with_path["report_path"] == ["PosixPath", str(output)]  # the directory itself
    assert path_like["report_path"] == ["PosixPath", str(output)]
    assert no_path["report_path"] is None


@pytest.mark.parametrize("no_report, told", [("1", False), ("0", True)])
def test_no_report_stops_sampling_without_calling_the_package(run_jobs, no_report, told):
    result = run_jobs(
        """
        record_results()
        jobs.start_job("job")
        time.sleep(0.2)
        jobs.finish_job()
        names = []
        for tid in os.listdir("/proc/self/task"):
            with open(f"/proc/self/task/{tid}/comm") as comm:
                names.append(comm.read().strip())
        print(json.dumps("PerformanceTrac" in names))
        """,
        env={"KELVORINE_NO_REPORT": no_report},
    )
    assert printed(result.stdout) == [False]
    assert bool(results(result.stdout)) == told


def test_failing_package_call_is_logged_and_swallowed(run_jobs):
    result = run_jobs(
        """
        def broken(*args):
            raise ValueError("cannot show")
        kelvorine.api._log_result = broken
        jobs.start_job("job")
        jobs.finish_job()
        print(json.dumps("still running"))
        """
    )
    assert printed(result.stdout) == ["still running"]
    assert "Error logging result: ValueError: cannot show" in result.stderr


def test_child_configuration_has_no_jobs(run_jobs, tmp_path):
    parent_directory = tmp_path / "parent-ipc"
    parent_directory.mkdir()
    result = run_jobs(
        """
        try:
            jobs.start_job("child")
        except RuntimeError as error:
            print(json.dumps(str(error)))
        print(json.dumps([jobs.is_parent_process(), jobs.job_status(), jobs.finish_job()]))
        """,
        env={"__KELVORINE_IPC_DIRECTORY": str(parent_directory)},
        single=True,  # even single-job mode starts no job in a child
    )
    assert printed(result.stdout) == ["Can't a start a job in a child process", [False, {"in_job": False}, None]]


def test_is_parent_process_in_a_parent(run_jobs):
    assert printed(run_jobs("print(json.dumps(jobs.is_parent_process()))").stdout) == [True]


def test_broken_profiler_finishes_at_once(run_jobs):
    result = run_jobs(
        """
        record_results()
        jobs.start_job("job")
        jobs.abort_profiling()
        start = time.monotonic()
        print(json.dumps(jobs.finish_job()))
        print(json.dumps([time.monotonic() - start < 1.0, jobs.job_status()["in_job"]]))
        """
    )
    assert printed(result.stdout) == [None, [True, True]]  # the job is left as it was
    assert results(result.stdout) == []


@pytest.mark.parametrize(
    "call, message",
    [
        ("jobs.start_job(5)", "start_job() argument 'job_id' must be str, not int"),
        ("jobs.start_job()", "job_id"),
        ("jobs.start_job('x', output_path=5)", "start_job() argument 'output_path': expected str, bytes or os.PathLike"),
        ("jobs.set_job_id(None)", "set_job_id() argument 'job_id' must be str, not NoneType"),
        ("jobs.set_job_id()", "job_id"),
        ("jobs.finish_job(1)", "takes no arguments"),
    ],
)
def test_argument_errors_name_the_argument(run_jobs, call, message):
    result = run_jobs(
        f"""
        try:
            {call}
        except TypeError as error:
            print(json.dumps(str(error)))
        print(json.dumps(jobs.job_status()["in_job"]))
        """
    )
    error, in_job = printed(result.stdout)
    assert message in error
    assert in_job is False


def test_single_job_mode_starts_the_job_at_start_up_and_finishes_it_at_exit(run_jobs):
    result = run_jobs(
        """
        record_results()
        print(json.dumps(jobs.job_status()["id"]))
        """,
        env={"KELVORINE_JOB_ID": "nightly"},
        single=True,
    )
    assert printed(result.stdout) == ["nightly"]
    assert [r["job_id"] for r in results(result.stdout)] == ["nightly"]


def test_single_job_mode_tells_the_user_at_exit(write_script, run_profiled):
    script = write_script("print('done')\n")
    result = run_profiled(["--job-id", "visible", script])
    assert result.returncode == 0, result.stderr
    assert result.stdout == "done\n"
    assert "Kelvorine report for job visible" in result.stderr
    quiet = run_profiled(["--no-report", script])
    assert quiet.returncode == 0 and "Kelvorine report" not in quiet.stderr


# A job that holds 8 MiB in `work` at its end and runs long enough to be sampled: a report built
# for it looks up the source lines of `work` through linecache, which this program does not use
# otherwise. The output path may also be changed while the job runs (LATER).
UNRECEIVED = """
import linecache

def work():
    keep = [bytearray(1 << 20) for _ in range(8)]
    end = time.monotonic() + 0.2
    while time.monotonic() < end:
        pass
    return keep

record_results()
jobs.start_job("job", START)
kept = work()
LATER
jobs.finish_job()
print(json.dumps(__file__ in linecache.cache))
"""


@pytest.mark.parametrize(
    ("start", "later", "written"),
    [
        (None, "", None),  # nobody receives the report: it is not built
        ("out", "", "out"),
        (None, "jobs.set_output_path('later')", "later"),  # chosen at the end of the job
        ("out", "jobs.set_output_path(None)", None),  # ... or taken back
    ],
)
def test_a_report_is_built_only_when_someone_receives_it(run_jobs, tmp_path, start, later, written):
    result = run_jobs(UNRECEIVED.replace("START", repr(start)).replace("LATER", later))
    assert printed(result.stdout) == [written is not None]  # the report's source lines were looked up
    [reported] = results(result.stdout)
    assert reported["report_path"] == (None if written is None else ["PosixPath", written])
    for name in ("out", "later"):
        assert (tmp_path / name / "index.html").is_file() == (name == written)


@pytest.mark.parametrize(
    ("kib", "shown"),
    [
        (1023, "1023 KiB"),
        (1024, "1.0 MiB"),
        (1024 * 1024 - 1, "1024.0 MiB"),
        (1024 * 1024, "1.00 GiB"),
        (1024 * 1024 * 3 // 2 + 10 * 1024, "1.51 GiB"),
    ],
)
def test_every_summary_shows_a_peak_alike(kib, shown, capsys):
    # The end-of-job summary and the pytest and notebook summaries (which use format_size).
    import kelvorine.api
    from kelvorine._job_results import format_size

    assert format_size(kib) == shown
    kelvorine.api._log_result(0.0, "sized", None, None, None, kib)
    assert f"=kelvorine=   peak memory:    {shown}\n" in capsys.readouterr().err
