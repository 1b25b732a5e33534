"""Peak memory of mappings that only reserve address space, under real profiled runs (one job).

A mapping made with PROT_NONE or MAP_NORESERVE counts by what of it is resident, measured at the
sampling pace, not by its length; mappings that OpenBLAS makes itself are left out; every other
anonymous mapping counts its whole length at once. Each program runs as one job and the test reads
the peak from the report's peak-memory.prof (the sum of its folded lines). A program that checks a
figure in between reads the tracker's current bytes through kelvorine_get_allocated_memory and
waits, with a deadline, for the sampler's next figure to arrive.

Residency is measured at the sampling interval, so figures are compared within 10 %.
"""

from __future__ import annotations

import json
import textwrap

import pytest

MiB = 1 << 20

PRELUDE = """\
import ctypes
import json
import mmap
import time
from kelvorine._library import library_path

MiB = 1 << 20
MAP_NORESERVE = 0x4000
libc = ctypes.CDLL(None, use_errno=True)  # the global scope: the preloaded replacements first
libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
libc.mmap.restype = ctypes.c_void_p
libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
libc.madvise.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
libc.mremap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t, ctypes.c_int]
libc.mremap.restype = ctypes.c_void_p
PRIVATE_ANONYMOUS = mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS
READ_WRITE = mmap.PROT_READ | mmap.PROT_WRITE

_tracker = ctypes.CDLL(library_path())
_tracker.kelvorine_get_allocated_memory.argtypes = [ctypes.POINTER(ctypes.c_uint64)] * 2
_current, _peak = ctypes.c_uint64(), ctypes.c_uint64()

def current():
    assert _tracker.kelvorine_get_allocated_memory(ctypes.byref(_current), ctypes.byref(_peak)) == 0
    return _current.value

def settle(condition):
    \"\"\"Waits until the tracker's current bytes meet `condition` (the sampler measures reservations
    every 47 ms) and returns them; after 20 s returns them as they are, for the test to report.\"\"\"
    deadline = time.monotonic() + 20
    while not condition(value := current()) and time.monotonic() < deadline:
        time.sleep(0.005)
    return value

def reserve(size, prot=READ_WRITE, flags=MAP_NORESERVE):
    address = libc.mmap(None, size, prot, PRIVATE_ANONYMOUS | flags, -1, 0)
    assert address not in (None, ctypes.c_void_p(-1).value), ctypes.get_errno()
    return address

phases = []  # current bytes at the program's checkpoints, printed at the end
"""

# name: (program, expected peak: ("near", MiB) within 10 %, or ("at_most", MiB)). A program may
# print a JSON object of checks that must all be true.
CASES = {
    "noreserve-1GiB-touched-100MiB": (
        """
        address = reserve(1024 * MiB)
        ctypes.memset(address, 1, 100 * MiB)
        """,
        ("near", 100),
    ),
    "noreserve-madvise-dontneed-half": (
        """
        base = current()
        address = reserve(1024 * MiB)
        ctypes.memset(address, 1, 100 * MiB)
        held = settle(lambda value: value - base >= 90 * MiB) - base
        assert libc.madvise(address, 50 * MiB, mmap.MADV_DONTNEED) == 0
        dropped = settle(lambda value: value - base <= 60 * MiB) - base
        print(json.dumps({"held about 100 MiB": 90 * MiB <= held <= 110 * MiB,
                          "dropped to about 50 MiB": 45 * MiB <= dropped <= 55 * MiB}))
        """,
        ("near", 100),
    ),
    "prot-none-1GiB-64MiB-opened-by-mprotect": (
        """
        address = reserve(1024 * MiB, prot=0, flags=0)  # PROT_NONE
        assert libc.mprotect(address, 64 * MiB, READ_WRITE) == 0
        ctypes.memset(address, 1, 64 * MiB)
        """,
        ("near", 64),
    ),
    "partial-munmap-and-mremap-keep-the-books": (
        """
        base = current()
        address = reserve(1024 * MiB)
        ctypes.memset(address, 1, 100 * MiB)
        settle(lambda value: value - base >= 90 * MiB)
        assert libc.munmap(address, 40 * MiB) == 0  # the lower, touched part
        # What stays of a cut reservation counts again once its owner has measured it.
        after_cut = settle(lambda value: 55 * MiB <= value - base <= 65 * MiB) - base
        rest = address + 40 * MiB
        assert libc.munmap(rest + 200 * MiB, 100 * MiB) == 0  # an untouched middle part
        moved = libc.mremap(rest, 200 * MiB, 300 * MiB, 1)  # MREMAP_MAYMOVE: 60 MiB touched in it
        assert moved not in (None, ctypes.c_void_p(-1).value), ctypes.get_errno()
        after_move = settle(lambda value: 55 * MiB <= value - base <= 65 * MiB) - base
        assert libc.munmap(moved, 300 * MiB) == 0
        assert libc.munmap(rest + 300 * MiB, 684 * MiB) == 0
        released = settle(lambda value: value - base <= 5 * MiB) - base
        print(json.dumps({"cut to about 60 MiB": 55 * MiB <= after_cut <= 65 * MiB,
                          "moved with about 60 MiB": 55 * MiB <= after_move <= 65 * MiB,
                          "nothing left": abs(released) <= 5 * MiB}))
        """,
        ("near", 100),
    ),
    "read-write-1GiB-counts-at-once": (
        """
        address = libc.mmap(None, 1024 * MiB, READ_WRITE, PRIVATE_ANONYMOUS, -1, 0)
        ctypes.memset(address, 1, MiB)
        """,
        ("near", 1024),
    ),
    "import-numpy": ("import numpy", ("at_most", 15)),
    "pyarrow-array-of-ten-integers": ("import pyarrow as pa\narray = pa.array(range(10))", ("at_most", 80)),
    "pyarrow-compute-results-in-the-pool": (
        """
        import numpy as np
        import pyarrow as pa
        import pyarrow.compute as pc

        kept = []
        for i in range(5):
            source = np.full(100 * MiB // 8, i, dtype=np.int64)
            kept.append(pc.add(pa.array(source), 1))  # 100 MiB in pyarrow's pool
            del source
        print(json.dumps({"500 MiB in the pool": pa.total_allocated_bytes() == 500 * MiB}))
        """,
        ("near", 600),
    ),
}


@pytest.mark.parametrize("program, expected", CASES.values(), ids=CASES.keys())
def test_peak_counts_reserved_mappings_by_resident_memory(write_script, run_profiled, tmp_path, program, expected):
    script = write_script(PRELUDE + textwrap.dedent(program), "reserving.py")
    result = run_profiled([script], env={"KELVORINE_OUTPUT_PATH": str(tmp_path / "out")})
    assert result.returncode == 0, result.stderr
    for line in result.stdout.splitlines():
        checks = json.loads(line)
        assert all(checks.values()), checks
    lines = (tmp_path / "out" / "peak-memory.prof").read_text().splitlines()
    peak = sum(int(line.rsplit(" ", 1)[1]) for line in lines) / MiB
    kind, amount = expected
    if kind == "near":
        assert abs(peak - amount) <= amount / 10, f"peak {peak:.1f} MiB, expected {amount} MiB"
    else:
        assert peak <= amount, f"peak {peak:.1f} MiB, expected at most {amount} MiB"
