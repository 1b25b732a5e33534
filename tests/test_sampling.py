"""Performance sampling under real profiled runs.

Programs start a job with the job API and read what the sampler gathered so far through
`kelvorine_job_timelines_json` (completed time slices per thread: status and call stack as function
ids, outermost first), and the id that names a function in call stacks through
`kelvorine_get_function_id`. Threads are named by `threading.get_ident()`, which is the
`pthread_self()` value the sampler keys them by.
"""

from __future__ import annotations

import json
import textwrap

import pytest

from conftest import clean_environment, kelvorine_command, run_process

PRELUDE = """\
import ctypes, json, os, threading, time
from kelvorine.api import _load_module
from kelvorine._library import library_path

jobs = _load_module("_kelvorine_jobs")
_lib = ctypes.PyDLL(library_path())  # PyDLL: the interpreter lock stays held, as these need
_lib.kelvorine_job_timelines_json.argtypes = [ctypes.c_char_p, ctypes.c_uint64]
_lib.kelvorine_job_timelines_json.restype = ctypes.c_int64
_lib.kelvorine_get_function_id.argtypes = [ctypes.py_object]
_lib.kelvorine_get_function_id.restype = ctypes.c_uint64

def timelines():
    size = _lib.kelvorine_job_timelines_json(None, 0)
    if size < 0:
        return None
    # The job keeps growing between the calls: ask again until the text fits.
    while True:
        buffer = ctypes.create_string_buffer(size + 65536)
        needed = _lib.kelvorine_job_timelines_json(buffer, len(buffer))
        if needed < 0:
            return None
        if needed <= len(buffer):
            return json.loads(buffer.raw[:needed])
        size = needed

def function_id(function):
    return _lib.kelvorine_get_function_id(function.__code__)

def thread_names():
    names = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as comm:
                names.append(comm.read().strip())
        except OSError:
            pass
    return names
"""


@pytest.fixture
def run_sampled(run_json):
    """run_sampled(body): PRELUDE + body under `kelvorine run --multiple-jobs`; the JSON it prints last."""
    return lambda body, env=None: run_json(PRELUDE + textwrap.dedent(body), env=env)[0]


SPIN_AND_SLEEP = """
stop = False  # a plain global: the loops below call no Python function

def spin():
    x = 0
    while not stop:
        x += 1

def sleep_long():
    while not stop:
        time.sleep(0.05)

def sleep_briefly():
    time.sleep(0.3)

jobs.start_job("threads")
threads = [threading.Thread(target=f) for f in (spin, sleep_long, sleep_briefly)]
for t in threads:
    t.start()
time.sleep(2.0)
data = timelines()
stop = True
for t in threads:
    t.join()
jobs.finish_job()
print(json.dumps({
    "timelines": data,
    "threads": [t.ident for t in threads],
    "functions": [function_id(f) for f in (spin, sleep_long, sleep_briefly)],
}))
"""


@pytest.fixture(scope="module")
def spin_and_sleep(tmp_path_factory):
    """What SPIN_AND_SLEEP printed: one 2-second run, read by the tests below."""
    directory = tmp_path_factory.mktemp("spin-and-sleep")
    script = directory / "sampled.py"
    script.write_text(PRELUDE + SPIN_AND_SLEEP)
    tmpdir = directory / "tmpdir"
    tmpdir.mkdir()
    result = run_process(
        [*kelvorine_command(), "run", "--multiple-jobs", str(script)], env=clean_environment(tmpdir), cwd=directory
    )
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def buckets_of(result, thread):
    (timeline,) = [t for t in result["timelines"]["threads"] if t["thread"] == thread]
    return timeline["buckets"]


def test_spinning_and_sleeping_threads_are_running_and_waiting_in_their_own_functions(spin_and_sleep):
    result = spin_and_sleep
    (pid,) = {t["process"] for t in result["timelines"]["threads"]}
    assert pid > 0
    for thread, function, status in zip(result["threads"][:2], result["functions"][:2], ["Running", "Waiting"]):
        sampled = [b for b in buckets_of(result, thread) if b[0] == "Sampled"]
        assert len(sampled) >= 20, sampled  # about 2 s at one slice per 47 ms
        in_status = [b for b in sampled if b[1] == status]
        assert len(in_status) >= 0.9 * len(sampled), (status, [b[1] for b in sampled])
        assert all(b[2] and b[2][-1] == function for b in sampled), sampled


def test_a_thread_that_ends_is_finished_afterwards(spin_and_sleep):
    result = spin_and_sleep
    thread, function = result["threads"][2], result["functions"][2]
    tags = [b[0] for b in buckets_of(result, thread)]
    first_finished = tags.index("Finished")
    assert set(tags[first_finished:]) == {"Finished"}
    assert len(tags) - first_finished >= 20  # ended after 0.3 s of 2 s
    assert set(tags[:first_finished]) <= {"Unstarted", "Sampled"} and "Sampled" in tags
    sampled = [b for b in buckets_of(result, thread) if b[0] == "Sampled"]
    assert all(b[1] == "Waiting" and b[2][-1] == function for b in sampled)


def test_slices_line_up_and_other_threads_are_counted_natively(spin_and_sleep):
    data = spin_and_sleep["timelines"]
    assert data["intervals_per_bucket"] == 1
    assert {len(t["buckets"]) for t in data["threads"]} == {data["slices"]}
    # The main thread is sampled too; threads without Python code (the profiler's own, here) are
    # counted per status, never as call stacks.
    assert len(data["threads"]) == 4
    assert all(len(n["buckets"]) == data["slices"] for n in data["native"])


def test_the_sampling_thread_is_named_and_ends_with_its_job(run_sampled):
    result = run_sampled(
        """
        def sampling_threads_once(expected):
            # The thread names itself once running, and leaves the kernel's list just after join.
            deadline = time.monotonic() + 5
            while (count := thread_names().count("PerformanceTrac")) != expected and time.monotonic() < deadline:
                time.sleep(0.01)
            return count

        before = thread_names().count("PerformanceTrac")
        jobs.start_job("named")
        during = sampling_threads_once(1)
        jobs.finish_job()
        after = sampling_threads_once(0)
        print(json.dumps([before, during, after]))
        """
    )
    # The kernel keeps 15 bytes of a thread name.
    assert result == [0, 1, 0]


def test_only_whole_intervals_become_slices(run_sampled):
    # However long the machine takes between the two calls, a slice is there only for each whole
    # 47 ms interval that has passed since the job started; none without one.
    result = run_sampled(
        """
        started = time.monotonic()
        jobs.start_job("short")
        data = timelines()
        elapsed_ms = (time.monotonic() - started) * 1000
        jobs.finish_job()
        print(json.dumps([data["slices"], len(data["threads"]), elapsed_ms, timelines()]))
        """
    )
    slices, threads, elapsed_ms, after = result
    assert slices <= elapsed_ms // 47
    assert (threads == 0) == (slices == 0)
    assert after is None  # nothing to read once the job has finished
