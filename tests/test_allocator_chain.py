"""The profiler in front of an allocator the user preloads (Debian's jemalloc and tcmalloc).

`LD_PRELOAD=<allocator> kelvorine run ...`: the launcher puts the profiler first and keeps the
user's entry after it, so our replacements hand every call on to that allocator, ask it for usable
sizes, and build the functions it lacks (jemalloc has no pvalloc, neither has reallocarray) from
the ones it has.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import json
import textwrap

import pytest

from test_memory_tracking import FIXTURES, PRELUDE, mib, near

MiB = 1 << 20

# name -> (library as LD_PRELOAD names it, Python expression for the bytes the allocator has handed
# out to this thread or process, read through its own statistics interface).
ALLOCATORS = {
    "jemalloc": ("jemalloc", "jemalloc_allocated()"),
    "tcmalloc": ("tcmalloc_minimal", "tcmalloc_allocated()"),
}

STATISTICS = """
def jemalloc_allocated():
    value, size = ctypes.c_uint64(), ctypes.c_size_t(8)
    assert libc.mallctl(b"thread.allocated", ctypes.byref(value), ctypes.byref(size), None, 0) == 0
    return value.value

def tcmalloc_allocated():
    value = ctypes.c_size_t()
    assert libc.MallocExtension_GetNumericProperty(b"generic.current_allocated_bytes", ctypes.byref(value))
    return value.value
"""


@pytest.fixture(params=ALLOCATORS.values(), ids=ALLOCATORS.keys())
def allocator(request) -> tuple[str, str]:
    name, statistics = request.param
    library = ctypes.util.find_library(name)  # the soname, as the loader's cache knows it
    if library is None:
        pytest.fail(f"lib{name} is not installed (scripts/install-deps.sh installs it)")
    return library, statistics


def test_profiled_run_in_front_of_the_allocator(allocator, write_script, run_profiled):
    library, statistics = allocator
    body = f"""
        import threading
        import numpy as np

        maps = open("/proc/self/maps").read()
        results = {{"loaded": "{library.split('.so')[0]}" in maps}}

        # Blocks from our malloc come from the preloaded allocator.
        before = {statistics}
        block = libc.malloc(64 * MiB)
        results["allocator serves malloc"] = {statistics} - before >= 64 * MiB
        libc.free(block)

        # Every entry point: a usable, aligned block that the allocator's free accepts.
        def memalign(alignment, size):
            out = ctypes.c_void_p()
            assert libc.posix_memalign(ctypes.byref(out), alignment, size) == 0
            return out.value
        entries = {{
            "calloc": (1, lambda size: libc.calloc(size, 1)),
            "posix_memalign": (256, lambda size: memalign(256, size)),
            "aligned_alloc": (4096, lambda size: libc.aligned_alloc(4096, size)),
            "memalign": (128, lambda size: libc.memalign(128, size)),
            "valloc": (4096, lambda size: libc.valloc(size)),
            "pvalloc": (4096, lambda size: libc.pvalloc(size)),
            "realloc": (1, lambda size: libc.realloc(libc.malloc(10), size)),
            "reallocarray": (1, lambda size: libc.reallocarray(None, size, 1)),
        }}
        for name, (alignment, allocate) in entries.items():
            for size in (100, 20_000, 3 * MiB):
                address = allocate(size)
                assert address and address % alignment == 0, (name, size, address)
                assert libc.malloc_usable_size(address) >= size, (name, size)
                ctypes.memset(address, 0x77, size)
                libc.free(address)
        results["entry points"] = True

        # Tracked totals, on the main thread and on a started thread.
        base = tracked()[0]
        arrays = [np.ones(8 * MiB, np.uint8) for _ in range(6)]
        held = [bytearray(16 * MiB)]
        worker = threading.Thread(target=lambda: held.append(bytearray(32 * MiB)))
        worker.start()
        worker.join()
        grown = bytearray()
        for _ in range(32):
            grown += bytes(MiB)
        results["held"] = tracked()[0] - base
        del arrays, held, grown
        results["released"] = tracked()[0] - base
        print(json.dumps(results))
    """
    script = write_script(PRELUDE + STATISTICS + textwrap.dedent(body), "probe.py")
    result = run_profiled(["--multiple-jobs", script], env={"LD_PRELOAD": library})
    assert result.returncode == 0, result.stderr
    results = json.loads(result.stdout.splitlines()[-1])
    held, released = results.pop("held"), results.pop("released")
    assert results == {"loaded": True, "allocator serves malloc": True, "entry points": True}
    assert near(held, 128 * MiB), mib(held)
    assert abs(released) < 4 * MiB, mib(released)


def test_output_equals_unprofiled_output_with_the_allocator(allocator, run_plain, run_profiled):
    library, _ = allocator
    script = FIXTURES / "allocation_patterns.py"
    env = {"LD_PRELOAD": library}
    plain = run_plain([script], env=env)
    assert plain.returncode == 0, plain.stderr
    profiled = run_profiled(["--multiple-jobs", script], env=env)
    assert (profiled.returncode, profiled.stdout, profiled.stderr) == (plain.returncode, plain.stdout, plain.stderr)
