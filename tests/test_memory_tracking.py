"""Memory tracking under real profiled runs.

Scripts run under `kelvorine run --multiple-jobs` (no job, so the tracker is never reset) and read the
tracker's current and peak bytes through `kelvorine_get_allocated_memory`, called through ctypes.CDLL so
that the interpreter lock is released while the state thread answers. Heap allocations are sampled by
volume (each thread reports once per MiB it allocates), so heap figures are compared with a tolerance;
anonymous mappings are reported one by one and compared exactly.

The allocator functions are also called directly through ctypes on the process's global symbol scope,
where the preloaded library's replacements come first.
"""

from __future__ import annotations

import json
import textwrap
from pathlib import Path

import pytest

from conftest import TRACKED_MEMORY

MiB = 1 << 20
FIXTURES = Path(__file__).resolve().parent / "fixtures" / "tracking"

PRELUDE = TRACKED_MEMORY + """
import json
import sys

libc = ctypes.CDLL(None, use_errno=True)  # the global scope: the preloaded replacements first
libc.malloc.argtypes, libc.malloc.restype = [ctypes.c_size_t], ctypes.c_void_p
libc.calloc.argtypes, libc.calloc.restype = [ctypes.c_size_t, ctypes.c_size_t], ctypes.c_void_p
libc.aligned_alloc.argtypes, libc.aligned_alloc.restype = [ctypes.c_size_t, ctypes.c_size_t], ctypes.c_void_p
libc.posix_memalign.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.c_size_t, ctypes.c_size_t]
libc.posix_memalign.restype = ctypes.c_int
libc.realloc.argtypes, libc.realloc.restype = [ctypes.c_void_p, ctypes.c_size_t], ctypes.c_void_p
libc.reallocarray.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t]
libc.reallocarray.restype = ctypes.c_void_p
libc.memalign.argtypes, libc.memalign.restype = [ctypes.c_size_t, ctypes.c_size_t], ctypes.c_void_p
libc.valloc.argtypes, libc.valloc.restype = [ctypes.c_size_t], ctypes.c_void_p
libc.pvalloc.argtypes, libc.pvalloc.restype = [ctypes.c_size_t], ctypes.c_void_p
libc.free.argtypes, libc.free.restype = [ctypes.c_void_p], None
libc.malloc_usable_size.argtypes, libc.malloc_usable_size.restype = [ctypes.c_void_p], ctypes.c_size_t
libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
libc.mmap.restype = ctypes.c_void_p
libc.munmap.argtypes, libc.munmap.restype = [ctypes.c_void_p, ctypes.c_size_t], ctypes.c_int
"""


def tolerance(size: int) -> float:
    """Sampling error allowed for `size` bytes of heap: 10% plus 2 MiB."""
    return size / 10 + 2 * MiB


def near(value: int, expected: int) -> bool:
    return abs(value - expected) <= tolerance(expected)


def mib(value: float) -> str:
    return f"{value / MiB:.2f} MiB"


@pytest.fixture
def measure(run_json):
    """measure(body): runs PRELUDE + body profiled; returns the JSON the script prints last."""
    return lambda body: run_json(PRELUDE + textwrap.dedent(body))[0]


SIZE = 48 * MiB

# Objects of about SIZE bytes, built in different ways. Large blocks come from malloc or calloc,
# small objects from the interpreter's arenas, which it maps anonymously.
HOLDERS = {
    "numpy-ones": "np.ones(SIZE, np.uint8)",
    "numpy-zeros": "np.zeros(SIZE // 8)",
    "bytes": "bytes(SIZE)",
    "bytearray": "bytearray(SIZE)",
    "str": "'x' * SIZE",
    "list": "[None] * (SIZE // 8)",
    "distinct-ints": "list(range(SIZE // 40))",  # an 8-byte slot and a 32-byte int each
    "many-small-bytes": "[bytes(1000) for _ in range(SIZE // 1041)]",  # 1033-byte blocks + slots
    "many-small-arrays": "[np.ones(100_000, np.uint8) for _ in range(SIZE // 100_000)]",
    "anonymous-mmap": "mmap.mmap(-1, SIZE)",
}


@pytest.mark.parametrize("expression", HOLDERS.values(), ids=HOLDERS.keys())
def test_tracked_bytes_follow_allocations(measure, expression):
    held, released = measure(
        f"""
        import mmap
        import numpy as np

        SIZE = {SIZE}
        before = tracked()[0]
        holder = {expression}
        during = tracked()[0]
        del holder
        after = tracked()[0]
        print(json.dumps([during - before, after - before]))
        """
    )
    assert near(held, SIZE), f"held {mib(held)} for {mib(SIZE)}"
    assert abs(released) <= tolerance(SIZE), f"{mib(released)} still tracked after release"


def test_peak_keeps_the_highest_total(measure):
    base, first, lower, after_free = measure(
        """
        import numpy as np

        base = tracked()
        big = np.ones(100 * MiB, np.uint8)
        del big
        kept = np.ones(20 * MiB, np.uint8)
        first = tracked()
        lower = np.ones(50 * MiB, np.uint8)  # 70 MiB in all: below the first peak
        del lower
        lower = tracked()
        a, b = np.ones(80 * MiB, np.uint8), np.ones(60 * MiB, np.uint8)  # 160 MiB in all
        del a, b
        after_free = tracked()  # read right after the free: the peak from before it
        print(json.dumps([base, first, lower, after_free]))
        """
    )
    current0 = base[0]
    assert base[1] - current0 < 10 * MiB  # the program had no higher total before
    assert near(first[1] - current0, 100 * MiB), mib(first[1] - current0)
    assert near(first[0] - current0, 20 * MiB), mib(first[0] - current0)
    assert lower[1] == first[1]
    assert near(lower[0] - current0, 20 * MiB), mib(lower[0] - current0)
    assert near(after_free[1] - current0, 160 * MiB), mib(after_free[1] - current0)
    assert near(after_free[0] - current0, 20 * MiB), mib(after_free[0] - current0)


SIZES = [4096, 7 * 4096, 13 * MiB + 4096, 64 * MiB]


def test_anonymous_mappings_are_tracked_exactly(measure):
    """Each mapping is reported with its exact length. A few small allocations of the interpreter
    between two readings can move the heap figure, so each size gets several attempts."""
    opened, closed, partial = measure(
        f"""
        import mmap

        opened, closed = {{}}, {{}}
        for size in {SIZES}:
            for _ in range(5):
                before = tracked()[0]
                mapping = mmap.mmap(-1, size)
                mapping[size - 1] = 1
                during = tracked()[0]
                mapping.close()
                after = tracked()[0]
                opened.setdefault(size, []).append(during - before)
                closed.setdefault(size, []).append(after - during)

        # Unmapping parts of a mapping: the middle, then the rest (which covers the two remnants).
        base = tracked()[0]
        address = libc.mmap(None, 12 * MiB, mmap.PROT_READ | mmap.PROT_WRITE,
                            mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS, -1, 0)
        ctypes.memset(address, 7, 12 * MiB)
        whole = tracked()[0] - base
        assert libc.munmap(address + 4 * MiB, 4 * MiB) == 0
        middle_gone = tracked()[0] - base
        assert libc.munmap(address, 12 * MiB) == 0
        all_gone = tracked()[0] - base
        print(json.dumps([opened, closed, [whole, middle_gone, all_gone]]))
        """
    )
    for size in SIZES:
        deltas, releases = opened[str(size)], closed[str(size)]
        assert size in deltas, (size, deltas)
        assert -size in releases, (size, releases)
        assert all(abs(d - size) < 2 * MiB for d in deltas), (size, deltas)
        assert all(abs(r + size) < 2 * MiB for r in releases), (size, releases)
    whole, middle_gone, all_gone = partial
    # Same noise as above: only this interpreter's own small allocations can come in between.
    assert abs(whole - 12 * MiB) < 2 * MiB and abs(middle_gone - 8 * MiB) < 2 * MiB, partial
    assert abs(all_gone) < 2 * MiB, partial


def test_file_backed_mapping_is_not_tracked(measure):
    mapped, unmapped = measure(
        """
        import mmap
        import tempfile

        with tempfile.TemporaryFile() as file:
            file.truncate(64 * MiB)
            before = tracked()[0]
            mapping = mmap.mmap(file.fileno(), 0)
            mapping[:5] = b"hello"
            mapping[-1] = 1
            mapped = tracked()[0] - before
            mapping.close()
            unmapped = tracked()[0] - before
        print(json.dumps([mapped, unmapped]))
        """
    )
    assert abs(mapped) < 2 * MiB, mib(mapped)
    assert abs(unmapped) < 2 * MiB, mib(unmapped)


# Each allocator as a Python expression over `size`, giving an address (0 or None on failure).
ALLOCATORS = {
    "malloc": (1, "libc.malloc(size)"),
    "calloc": (1, "libc.calloc(1, size)"),
    "calloc-count": (1, "libc.calloc(size // 16, 16)"),
    "posix_memalign-64": (64, "memalign(64, size)"),
    "posix_memalign-4096": (4096, "memalign(4096, size)"),
    "aligned_alloc-64": (64, "libc.aligned_alloc(64, size)"),
    "aligned_alloc-4096": (4096, "libc.aligned_alloc(4096, size)"),
    "memalign-64": (64, "libc.memalign(64, size)"),
    "memalign-4096": (4096, "libc.memalign(4096, size)"),
    "valloc": (4096, "libc.valloc(size)"),
    "pvalloc": (4096, "libc.pvalloc(size)"),
    "realloc-null": (1, "libc.realloc(None, size)"),
    "reallocarray-null": (1, "libc.reallocarray(None, size // 16, 16)"),
}


@pytest.mark.parametrize("alignment, allocate", ALLOCATORS.values(), ids=ALLOCATORS.keys())
def test_allocator_functions(measure, alignment, allocate):
    """One large block and 2000 blocks of 10 KiB: usable, aligned, zeroed by calloc, tracked within
    the sampling error, and untracked again once freed. Among the small blocks, the sampled ones
    (one per MiB counted) are allocated with at least 16 KiB."""
    big, small = measure(
        f"""
        def memalign(alignment, size):
            out = ctypes.c_void_p()
            assert libc.posix_memalign(ctypes.byref(out), alignment, size) == 0
            return out.value

        def allocate_checked(size):
            address = {allocate}
            assert address and address % {alignment} == 0, (address, {alignment})
            if "calloc" in {allocate!r}:
                assert ctypes.string_at(address, size) == bytes(size)
            ctypes.memset(address, 0xA5, size)
            return address

        def intact(address, size):
            return ctypes.string_at(address, size) == b"\\xa5" * size

        size = 24 * MiB
        before = tracked()[0]
        address = allocate_checked(size)
        held = tracked()[0] - before
        assert intact(address, size)
        libc.free(address)
        big = [held, tracked()[0] - before]

        size = 10 * 1024
        before = tracked()[0]
        addresses = [allocate_checked(size) for _ in range(2000)]
        held = tracked()[0] - before
        assert all(intact(a, size) for a in addresses)
        enlarged = sum(libc.malloc_usable_size(a) >= 16384 for a in addresses)
        for a in addresses:
            libc.free(a)
        small = [held, tracked()[0] - before, enlarged]
        print(json.dumps([big, small]))
        """
    )
    assert near(big[0], 24 * MiB), mib(big[0])
    assert abs(big[1]) < 2 * MiB, mib(big[1])
    total = 2000 * 10 * 1024
    assert near(small[0], total), mib(small[0])
    assert abs(small[1]) < 2 * MiB, mib(small[1])
    # 2000 x 10 KiB = 19.5 MiB counted: 19 or 20 reports, give or take the interpreter's own mallocs.
    assert 17 <= small[2] <= 22, small[2]


def test_failed_and_null_calls_pass_through(measure):
    results = measure(
        """
        import errno

        before = tracked()[0]
        libc.free(None)
        huge = 1 << 62
        out = ctypes.c_void_p(1234)
        results = {
            "malloc": libc.malloc(huge),
            "calloc overflow": libc.calloc(huge, 16),
            "calloc huge": libc.calloc(1, huge),
            "posix_memalign huge": libc.posix_memalign(ctypes.byref(out), 64, huge) == errno.ENOMEM,
            "posix_memalign bad alignment": libc.posix_memalign(ctypes.byref(out), 3, 64) == errno.EINVAL,
            "slot untouched": out.value == 1234,
            "aligned_alloc huge": libc.aligned_alloc(64, huge),
        }
        results["unchanged"] = abs(tracked()[0] - before) < 2 * MiB
        address = libc.malloc(10 * MiB)  # tracking goes on
        results["tracked after"] = abs(tracked()[0] - before - 10 * MiB) < 2 * MiB
        libc.free(address)
        print(json.dumps(results))
        """
    )
    assert results == {
        "malloc": None,
        "calloc overflow": None,
        "calloc huge": None,
        "posix_memalign huge": True,
        "posix_memalign bad alignment": True,
        "slot untouched": True,
        "aligned_alloc huge": None,
        "unchanged": True,
        "tracked after": True,
    }


# realloc of a tracked 24 MiB block: (statement setting q, what becomes of the block, MiB tracked
# afterwards). A realloc counts as a free of the old block and an allocation of the new size.
REALLOCS = {
    "grow": ("q = libc.realloc(p, 40 * MiB)", "moved", 40),
    "shrink": ("q = libc.realloc(p, 1024)", "moved", 0),
    "to-zero-frees": ("q = libc.realloc(p, 0)", "freed", 0),
    "failure-keeps-block-and-record": ("q = libc.realloc(p, 1 << 62)", "kept", 24),
    "reallocarray": ("q = libc.reallocarray(p, 5 * MiB, 8)", "moved", 40),
    "reallocarray-overflow-keeps-block": ("q = libc.reallocarray(p, 1 << 62, 16)", "kept", 24),
}


@pytest.mark.parametrize("statement, outcome, expected", REALLOCS.values(), ids=REALLOCS.keys())
def test_realloc(measure, statement, outcome, expected):
    """The result is the real one (contents kept, errno set on failure), and the totals follow."""
    held, after, intact, error, released = measure(
        f"""
        before = tracked()[0]
        p = libc.malloc(24 * MiB)
        ctypes.memset(p, 0x5A, 24 * MiB)
        held = tracked()[0] - before
        ctypes.set_errno(0)
        {statement}
        error = ctypes.get_errno()
        after = tracked()[0] - before
        block = {{"moved": q, "freed": None, "kept": p}}["{outcome}"]
        assert (q is None) == ("{outcome}" != "moved"), q
        intact = block is None or ctypes.string_at(block, 1024) == bytes([0x5A]) * 1024
        libc.free(block)
        print(json.dumps([held, after, intact, error, tracked()[0] - before]))
        """
    )
    assert near(held, 24 * MiB), mib(held)
    assert near(after, expected * MiB), f"{mib(after)} tracked, {expected} MiB held"
    assert intact
    if outcome == "kept":
        assert error == 12, error  # ENOMEM
    assert abs(released) < 2 * MiB, mib(released)


def test_buffer_grown_by_realloc_counts_its_size_once(measure):
    """A buffer grown step by step is tracked at its size, not at the sum of its steps."""
    during, peak, released = measure(
        """
        before = tracked()[0]
        p = None
        for size in range(256 * 1024, 64 * MiB + 1, 256 * 1024):
            p = libc.realloc(p, size)
            assert p
        during, peak = tracked()
        libc.free(p)
        print(json.dumps([during - before, peak - before, tracked()[0] - before]))
        """
    )
    assert near(during, 64 * MiB), mib(during)
    assert near(peak, 64 * MiB), mib(peak)
    assert abs(released) < 2 * MiB, mib(released)


# Python containers that grow through realloc: (statements building `holder`, its size in bytes).
GROWN = {
    "list-append-20M": ("holder = []\nfor _ in range(20_000_000):\n    holder.append(None)", "sys.getsizeof(holder)"),
    "bytearray-plus-200MiB": ("holder = bytearray()\nfor _ in range(200):\n    holder += CHUNK", "sys.getsizeof(holder)"),
}


@pytest.mark.parametrize("build, size", GROWN.values(), ids=GROWN.keys())
def test_containers_grown_by_realloc(measure, build, size):
    held, peak, expected, released = measure(
        f"""
        CHUNK = bytes(MiB)
        before = tracked()[0]
        {textwrap.indent(build, " " * 8).strip()}
        held, peak = tracked()
        expected = {size}
        del holder
        print(json.dumps([held - before, peak - before, expected, tracked()[0] - before]))
        """
    )
    assert near(held, expected), f"{mib(held)} tracked for {mib(expected)}"
    assert near(peak, expected), f"peak {mib(peak)} for {mib(expected)}"
    assert abs(released) < tolerance(expected), mib(released)


def test_main_thread_tracked_while_other_threads_allocate(measure):
    """Threads started by the program allocate and free concurrently; what stays tracked afterwards
    is what the main thread holds."""
    held, released = measure(
        """
        import threading
        import numpy as np

        def churn(seed):
            for i in range(200):
                blocks = [bytes(5000 + seed * 100 + i) for _ in range(50)]
                array = np.ones(300_000 + i, np.uint8)
                del blocks, array

        before = tracked()[0]
        threads = [threading.Thread(target=churn, args=(i,)) for i in range(4)]
        for thread in threads:
            thread.start()
        kept = [np.ones(2 * MiB, np.uint8) for _ in range(20)]
        for thread in threads:
            thread.join()
        held = tracked()[0] - before
        del kept
        print(json.dumps([held, tracked()[0] - before]))
        """
    )
    assert near(held, 40 * MiB), mib(held)
    assert abs(released) < tolerance(40 * MiB), mib(released)


def test_released_blocks_whose_addresses_other_threads_reuse_at_once(measure):
    """Threads allocate, grow and free blocks at once, and with every block a mapping of its own
    the kernel hands a freed address straight to the next thread that maps. A block's record is
    dropped before its address can be reused: no thread's new block is taken for an old one, so
    every block kept is tracked with its exact size. Blocks are 8 MiB and more, so a block taken
    for another is off by far more than the threads' own small allocations, which the sampling
    reports in steps of about 1 MiB whenever a thread's count crosses it."""
    held, expected, released = measure(
        """
        import threading

        libc.mallopt.argtypes, libc.mallopt.restype = [ctypes.c_int, ctypes.c_int], ctypes.c_int
        assert libc.mallopt(-3, 128 * 1024) == 1  # M_MMAP_THRESHOLD, fixed: large blocks are mappings

        THREADS = 8
        start = threading.Barrier(THREADS + 1)
        kept = []  # (address, size): every 50th block, taken among the others' releases

        def churn(seed):
            start.wait()
            for i in range(3000):
                size = 8 * MiB + (seed * 7 + i) % 64 * 4096
                block = libc.malloc(size)
                if i % 50 == 0:
                    kept.append((block, size))
                    continue
                if i % 2:
                    block = libc.realloc(block, 16 * MiB + i % 16 * 4096)
                libc.free(block)

        before = tracked()[0]
        threads = [threading.Thread(target=churn, args=(i,)) for i in range(THREADS)]
        for thread in threads:
            thread.start()
        start.wait()
        for thread in threads:
            thread.join()
        held = tracked()[0] - before
        for block, _ in kept:
            libc.free(block)
        print(json.dumps([held, sum(size for _, size in kept), tracked()[0] - before]))
        """
    )
    # Mappings are reported exactly; only the threads' sampled small allocations come in between.
    assert abs(held - expected) < 4 * MiB, (mib(held), mib(expected))
    assert abs(released) < 4 * MiB, mib(released)


@pytest.mark.parametrize("function", ["mmap", "mmap64"])
def test_anonymous_mappings_through_either_entry_point(measure, function):
    # Programs built with large-file support call mmap64; both names are replaced.
    mapped, unmapped = measure(
        f"""
        import mmap

        map_anonymous = libc.{function}
        map_anonymous.argtypes = libc.mmap.argtypes
        map_anonymous.restype = ctypes.c_void_p
        before = tracked()[0]
        address = map_anonymous(None, 24 * MiB, mmap.PROT_READ | mmap.PROT_WRITE,
                                mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS, -1, 0)
        mapped = tracked()[0] - before
        assert libc.munmap(address, 24 * MiB) == 0
        print(json.dumps([mapped, tracked()[0] - before]))
        """
    )
    assert abs(mapped - 24 * MiB) < 2 * MiB, mib(mapped)
    assert abs(unmapped) < 2 * MiB, mib(unmapped)


def test_allocations_deeper_than_the_frame_capacity(measure):
    """Call stacks deeper than the 2000 recorded frames still attribute their allocations."""
    held, released = measure(
        """
        sys.setrecursionlimit(10_000)
        before = tracked()[0]
        kept = []

        def descend(n):
            if n:
                descend(n - 1)
            else:
                kept.extend(bytearray(3 * MiB) for _ in range(10))

        descend(2500)
        held = tracked()[0] - before
        kept.clear()
        print(json.dumps([held, tracked()[0] - before]))
        """
    )
    assert near(held, 30 * MiB), mib(held)
    assert abs(released) < tolerance(30 * MiB), mib(released)


def test_current_usage_needs_a_profiled_run(write_script, run_plain):
    script = write_script(PRELUDE + "print(tracking_status())\n")
    result = run_plain([script])
    assert (result.returncode, result.stdout) == (0, "-1\n"), result.stderr


@pytest.mark.parametrize("frames", ["chain", "hook"])
def test_a_failed_send_stops_tracking_after_one_log_line(run_json, frames):
    # The state thread ends at the first memory query (an internal switch) and drops its end of the
    # channel, so every later send fails for real. The first failure is told once and stops tracking:
    # the frame hook goes (read from frame chains, call stacks are read no more: two functions get
    # the same, empty, stack), and the mappings after it are sent no more, so nothing more is logged.
    printed, run = run_json(
        PRELUDE
        + textwrap.dedent(
            """
            import time

            api = ctypes.pythonapi
            api.PyInterpreterState_Main.restype = ctypes.c_void_p
            api._PyInterpreterState_GetEvalFrameFunc.restype = ctypes.c_void_p
            api._PyInterpreterState_GetEvalFrameFunc.argtypes = [ctypes.c_void_p]
            plain_eval = ctypes.cast(api._PyEval_EvalFrameDefault, ctypes.c_void_p).value

            def hooked():
                return api._PyInterpreterState_GetEvalFrameFunc(api.PyInterpreterState_Main()) != plain_eval

            from kelvorine._library import library_path

            fingerprint = ctypes.PyDLL(library_path()).kelvorine_get_callstack_fingerprint
            fingerprint.restype = ctypes.c_uint64

            def one():
                return fingerprint()

            def two():
                return fingerprint()

            was_hooked = hooked()
            stacks_read = one() != two()
            first = tracking_status()  # ends the state thread, unanswered
            for _ in range(50):  # each anonymous mapping is reported by itself
                address = libc.mmap(None, 1 << 16, 3, 0x22, -1, 0)  # read+write, private+anonymous
                libc.munmap(address, 1 << 16)
            # A thread of the profiler's removes the hook once it gets the interpreter lock; the
            # bound only keeps a broken build from waiting for ever.
            deadline = time.monotonic() + 20  # well within the run's own time limit
            while hooked() and time.monotonic() < deadline:
                time.sleep(0.001)
            print(json.dumps([was_hooked, stacks_read, first, tracking_status(), hooked(), one() != two()]))
            """
        ),
        env={"__KELVORINE_STATE_THREAD_ENDS_AT_QUERY": "1", "KELVORINE_FRAMES": frames},
    )
    # (With the hook gone, the frames it had entered stay: the calling line's offset still differs.)
    assert printed == [frames == "hook", True, -1, -1, False, frames == "hook"]
    told = [line for line in run.stderr.splitlines() if "Sending to kelvorine state thread failed" in line]
    assert len(told) == 1, run.stderr
    assert "stopping tracking" in told[0]


def test_profiled_output_equals_unprofiled_output(assert_output_as_unprofiled):
    assert_output_as_unprofiled(FIXTURES / "allocation_patterns.py")
