"""Threads started after the profiler: enrolment for memory tracking, the library that started
each thread, and frees made on any thread.

A small native library (fixtures/threads/thread_starter.c) starts POSIX threads of its own and
allocates, frees and reallocates on them. It is built twice: under a plain name, and under a name
containing "libopenblas", whose threads the profiler leaves untracked for their whole life.
"""

from __future__ import annotations

import json
import subprocess
import textwrap
from pathlib import Path

import pytest

from test_memory_tracking import PRELUDE, mib, near, tolerance

MiB = 1 << 20
SOURCE = Path(__file__).resolve().parent / "fixtures" / "threads" / "thread_starter.c"
PLAIN_NAME = "libkelvorine_thread_starter.so"
OPENBLAS_NAME = "libopenblas_kelvorine_test.so"


@pytest.fixture(scope="session")
def starter_libraries(tmp_path_factory) -> dict[str, Path]:
    """{"plain": path, "openblas": path}: the thread-starting library under both names."""
    directory = tmp_path_factory.mktemp("thread-starter")
    libraries = {}
    for kind, name in (("plain", PLAIN_NAME), ("openblas", OPENBLAS_NAME)):
        path = directory / name
        subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-pthread", "-o", str(path), str(SOURCE), "-ldl"],
                       check=True, capture_output=True)
        libraries[kind] = path
    return libraries


THREAD_PRELUDE = PRELUDE + """
import os
import threading

_tracker.kelvorine_get_thread_library.argtypes = [ctypes.c_int64, ctypes.POINTER(ctypes.c_uint64)]
_tracker.kelvorine_get_thread_library.restype = ctypes.c_int
_tracker.kelvorine_get_library_function_id.argtypes = [ctypes.c_char_p]
_tracker.kelvorine_get_library_function_id.restype = ctypes.c_uint64
_tracker.kelvorine_get_current_thread_library.argtypes = [ctypes.POINTER(ctypes.c_uint64)]
_tracker.kelvorine_get_current_thread_library.restype = ctypes.c_int

def load_starter(path):
    lib = ctypes.CDLL(path)
    for name in ("allocate_on_thread", "grow_on_thread"):
        getattr(lib, name).argtypes = [ctypes.c_size_t, ctypes.c_size_t]
    lib.free_on_thread.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.c_size_t]
    lib.realloc_on_thread.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.c_size_t, ctypes.c_size_t]
    lib.munmap_on_thread.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.c_size_t, ctypes.c_size_t]
    lib.identify_thread.argtypes = [ctypes.POINTER(ctypes.c_uint64)] * 2
    lib.start_parked_thread.restype = ctypes.c_long
    return lib

plain = load_starter(sys.argv[1])
openblas = load_starter(sys.argv[2])

def thread_library(tid):
    \"\"\"(result, id): 1 present, 0 absent (the profiler's own thread), -1 no entry.\"\"\"
    value = ctypes.c_uint64()
    return _tracker.kelvorine_get_thread_library(tid, ctypes.byref(value)), value.value

def library_id(path):
    return _tracker.kelvorine_get_library_function_id(os.fsencode(path))

class DlInfo(ctypes.Structure):
    _fields_ = [("fname", ctypes.c_char_p), ("fbase", ctypes.c_void_p),
                ("sname", ctypes.c_char_p), ("saddr", ctypes.c_void_p)]

def image_path(address):
    \"\"\"The path of the image holding `address`, as the dynamic loader names it.\"\"\"
    info = DlInfo()
    assert libc.dladdr(ctypes.c_void_p(address), ctypes.byref(info)) != 0
    return os.fsdecode(info.fname)
"""


@pytest.fixture
def measure_threads(run_json, starter_libraries):
    """measure_threads(body, env=None): runs THREAD_PRELUDE + body profiled; the JSON it prints last."""

    def run(body: str, env=None):
        source = THREAD_PRELUDE + textwrap.dedent(body)
        return run_json(source, starter_libraries["plain"], starter_libraries["openblas"], env=env)[0]

    return run


SIZE = 64 * MiB

# How a thread started after initialisation allocates SIZE bytes that stay held, and how they are
# let go; the last field: whether the thread's allocations are tracked.
THREAD_ALLOCATIONS = {
    "threading.Thread": (
        "t = threading.Thread(target=lambda: kept.append(bytearray(SIZE))); t.start(); t.join()",
        "kept.clear()",
        True,
    ),
    "ThreadPoolExecutor": (
        "import concurrent.futures\n"
        "with concurrent.futures.ThreadPoolExecutor(4) as pool:\n"
        "    kept.extend(pool.map(lambda n: bytearray(SIZE // 8), range(8)))",
        "kept.clear()",
        True,
    ),
    "C-library-thread-malloc": ("assert plain.allocate_on_thread(SIZE, 256 * 1024) == 0", "plain.free_held()", True),
    "C-library-thread-realloc-growth": ("assert plain.grow_on_thread(SIZE, 256 * 1024) == 0", "plain.free_held()", True),
    "OpenBLAS-thread-malloc": ("assert openblas.allocate_on_thread(SIZE, 256 * 1024) == 0", "openblas.free_held()", False),
    "OpenBLAS-thread-realloc-growth": ("assert openblas.grow_on_thread(SIZE, 256 * 1024) == 0", "openblas.free_held()", False),
}


@pytest.mark.parametrize("allocate, release, is_tracked", THREAD_ALLOCATIONS.values(), ids=THREAD_ALLOCATIONS.keys())
def test_allocations_on_started_threads(measure_threads, allocate, release, is_tracked):
    held, released = measure_threads(
        f"""
        SIZE = {SIZE}
        kept = []
        before = tracked()[0]
        {textwrap.indent(allocate, " " * 8).strip()}
        held = tracked()[0] - before
        {release}
        print(json.dumps([held, tracked()[0] - before]))
        """
    )
    expected = SIZE if is_tracked else 0
    assert near(held, expected), f"{mib(held)} tracked for {mib(expected)}"
    assert abs(released) < tolerance(SIZE), mib(released)


# A thread other than the allocating one releases 40 blocks of 1 MiB that the main thread
# allocated (and that are tracked): by free, by a realloc that moves them, or by munmap of
# anonymous mappings.
MALLOC = "libc.malloc(MiB)"
MMAP = "libc.mmap(None, MiB, mmap.PROT_READ | mmap.PROT_WRITE, mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS, -1, 0)"
RELEASES = {
    "python-thread-free": (MALLOC, "t = threading.Thread(target=lambda: [libc.free(b) for b in blocks]); t.start(); t.join()"),
    "C-library-thread-free": (MALLOC, "assert plain.free_on_thread(array, len(blocks)) == 0"),
    "OpenBLAS-thread-free": (MALLOC, "assert openblas.free_on_thread(array, len(blocks)) == 0"),
    "OpenBLAS-thread-realloc": (MALLOC, "assert openblas.realloc_on_thread(array, len(blocks), 3 * MiB) == 0"),
    "OpenBLAS-thread-munmap": (MMAP, "assert openblas.munmap_on_thread(array, len(blocks), MiB) == 0"),
}


@pytest.mark.parametrize("allocate, release", RELEASES.values(), ids=RELEASES.keys())
def test_releases_are_reported_whatever_the_thread(measure_threads, allocate, release):
    """The releasing thread may be untracked for good (an OpenBLAS worker): the blocks still leave
    the totals. A realloc there moves them into blocks of its own, which are not tracked."""
    held, released = measure_threads(
        f"""
        import mmap

        before = tracked()[0]
        blocks = [{allocate} for _ in range(40)]
        array = (ctypes.c_void_p * len(blocks))(*blocks)
        held = tracked()[0] - before
        {release}
        released = tracked()[0] - before
        for address in array:
            if address not in blocks:
                libc.free(address)
        print(json.dumps([held, released]))
        """
    )
    assert near(held, 40 * MiB), mib(held)
    assert abs(released) < 2 * MiB, f"{mib(released)} still tracked"


def fold(a: int, b: int) -> int:
    product = a * b
    return ((product >> 64) ^ product) & (2**64 - 1)


def fingerprint_word(calls: list[tuple[int, int, int]]) -> int:
    """hash1 XOR hash2 of a call stack of (function id, line kind, value), as the profiler hashes."""
    words = []
    for buffer, pad in ((0x439047E8A77DC78F, 0x9950CB8ED7069F16), (0x183FF0842396D674, 0xC385539C82F068EF)):
        for value in [len(calls)] + [v for call in calls for v in call]:
            buffer = fold(buffer ^ value, 0x5851F42D4C957F2D)
        result, rotation = fold(buffer, pad), buffer % 64
        words.append(((result << rotation) | (result >> (64 - rotation))) & (2**64 - 1))
    return words[0] ^ words[1]


def test_threads_are_identified_by_their_library(measure_threads, starter_libraries):
    """Two threads of one library share its id; another library has another id; Python's threads
    belong to the interpreter's image; the profiler's own threads have no library; a thread without
    Python frames attributes its allocations to the one-frame stack of its library."""
    result = measure_threads(
        """
        tracked()  # an answer from the memory state thread: it has started (and been recorded)
        plain_id = library_id(image_path(ctypes.cast(plain.start_parked_thread, ctypes.c_void_p).value))
        openblas_id = library_id(image_path(ctypes.cast(openblas.start_parked_thread, ctypes.c_void_p).value))
        python_id = library_id(image_path(ctypes.cast(ctypes.pythonapi.PyThread_start_new_thread, ctypes.c_void_p).value))

        parked = [plain.start_parked_thread(), plain.start_parked_thread(), openblas.start_parked_thread()]
        release = threading.Event()
        python_thread = threading.Thread(target=release.wait)
        python_thread.start()
        records = {
            "plain": [thread_library(parked[0]), thread_library(parked[1])],
            "openblas": [thread_library(parked[2])],
            "python": [thread_library(python_thread.native_id)],
            "main": [thread_library(threading.main_thread().native_id)],
        }
        others = set(int(t) for t in os.listdir("/proc/self/task")) - set(parked) - {
            python_thread.native_id, threading.main_thread().native_id}
        records["profiler"] = [thread_library(t) for t in sorted(others)]
        release.set()
        python_thread.join()
        plain.release_parked()
        openblas.release_parked()

        identities = {}
        for name, lib in (("plain", plain), ("openblas", openblas)):
            fingerprint, library = ctypes.c_uint64(), ctypes.c_uint64()
            present = lib.identify_thread(ctypes.byref(fingerprint), ctypes.byref(library))
            identities[name] = [present, library.value, fingerprint.value]
        print(json.dumps({"ids": [plain_id, openblas_id, python_id], "records": records,
                          "identities": identities}))
        """
    )
    plain_id, openblas_id, python_id = result["ids"]
    assert len({plain_id, openblas_id, python_id}) == 3
    records = result["records"]
    assert records["plain"] == [[1, plain_id], [1, plain_id]]
    assert records["openblas"] == [[1, openblas_id]]
    assert records["python"] == [[1, python_id]]
    assert records["main"][0][0] == -1  # the first thread was not started through the shim
    # The memory state thread (and any other thread of the profiler) has an absent library.
    assert [0, 0] in records["profiler"], records["profiler"]
    for name, library in (("plain", plain_id), ("openblas", openblas_id)):
        present, recorded, fingerprint = result["identities"][name]
        assert (present, recorded) == (1, library)
        assert fingerprint == fingerprint_word([(library, 0, 0)])


def test_numpy_openblas_threads_are_identified(measure_threads):
    """OpenBLAS starts its worker threads when NumPy loads it; each carries OpenBLAS's library."""
    result = measure_threads(
        """
        import numpy as np

        path = next(line.split(None, 5)[5].strip() for line in open("/proc/self/maps")
                    if "openblas" in line and len(line.split(None, 5)) == 6)
        blas = ctypes.CDLL(path)
        # NumPy 1 wheels: libopenblas64_p-*.so; NumPy 2 wheels: libscipy_openblas64_-*.so.
        names = [prefix + "openblas_get_num_threads" + suffix
                 for prefix in ("", "scipy_") for suffix in ("64_", "", "_64_")]
        function = next(getattr(blas, name) for name in names if hasattr(blas, name))
        function.restype = ctypes.c_int
        expected = library_id(image_path(ctypes.cast(function, ctypes.c_void_p).value))
        threads = function()
        np.ones((600, 600)) @ np.ones((600, 600))  # every worker has run (and been recorded)
        records = [thread_library(int(t)) for t in os.listdir("/proc/self/task")]
        print(json.dumps([expected, threads, records]))
        """,
        env={"OPENBLAS_NUM_THREADS": "3"},
    )
    expected, threads, records = result
    if threads < 2:
        pytest.skip("OpenBLAS starts no worker thread on a single CPU")
    # OpenBLAS's workers besides the calling thread (it uses at most one thread per CPU).
    assert records.count([1, expected]) == threads - 1, records


def test_forked_child_forgets_the_thread_library(measure_threads):
    """The forking thread of a child is back to the first thread's record."""
    result = measure_threads(
        """
        def fork_and_report(out):
            library = ctypes.c_uint64()
            present_before = _tracker.kelvorine_get_current_thread_library(ctypes.byref(library))
            before = [present_before, library.value]
            read, write = os.pipe()
            pid = os.fork()
            if pid == 0:
                present = _tracker.kelvorine_get_current_thread_library(ctypes.byref(library))
                os.write(write, json.dumps([present, library.value]).encode())
                os._exit(0)
            os.close(write)
            child = json.loads(os.read(read, 1000))
            os.waitpid(pid, 0)
            out.extend([before, child])

        out = []
        python_id = library_id(image_path(ctypes.cast(ctypes.pythonapi.PyThread_start_new_thread, ctypes.c_void_p).value))
        t = threading.Thread(target=fork_and_report, args=(out,))
        t.start()
        t.join()
        print(json.dumps([python_id] + out))
        """
    )
    python_id, before, child = result
    assert before == [1, python_id]
    assert child == [1, 2**64 - 1]
