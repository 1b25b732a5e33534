"""Fresh functions compiled in a loop (exec, dataclasses, namedtuple): every call meets new code.

Template engines, ORMs, `dataclasses` and `collections.namedtuple` compile new functions while a
program runs. Each one is a new code object with its own name, source and line table, and the
ones that allocate make new call stacks: this is the workload for the profiler's own memory over
a long run (`benchmarks/memory_growth.py`), and it times the first sight of a function here.

KELVORINE_BENCH_SECONDS=S runs for S seconds instead of a fixed amount of work (the result line
then depends on the speed); KELVORINE_BENCH_RSS_EVERY=S prints the process's resident memory on
standard error every S seconds, as "kelvorine-bench rss <seconds> <kB> <functions>".
"""

import collections
import dataclasses
import os
import sys
import time

from _timing import run_timed  # the workloads' own helper, next to this file

SCALE = float(os.environ.get("KELVORINE_BENCH_SCALE", "1"))
SECONDS = float(os.environ.get("KELVORINE_BENCH_SECONDS", "0"))
RSS_EVERY = float(os.environ.get("KELVORINE_BENCH_RSS_EVERY", "0"))
RSS_MARKER = "kelvorine-bench rss"

# The last results of the allocating functions stay alive, so live allocations keep referring to
# some of the call stacks made along the way.
KEPT = 64


def resident_kib() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def source_of(i: int) -> str:
    # A different body shape now and then, so line tables differ as well as names.
    extra = "".join(f"    total += {k} * n\n" for k in range(i % 5))
    allocation = "    block = bytearray(n * 256)\n" if i % 4 == 0 else "    block = b''\n"
    return (
        f"def generated_{i}(n):\n"
        f"    total = {i}\n"
        f"{extra}"
        f"{allocation}"
        f"    items = [total + k for k in range(n)]\n"
        f"    return total + len(items), block\n"
    )


def one_function(i: int, kept: collections.deque) -> int:
    namespace = {}
    # Unique names, and a file name shared by a thousand functions at a time.
    exec(compile(source_of(i), f"<generated-{i // 1000}>", "exec"), namespace)
    value, block = namespace[f"generated_{i}"](64)
    if block:
        kept.append(block)
    if i % 16 == 0:
        record = dataclasses.make_dataclass(f"Record{i}", [("key", int), ("name", str, "")])
        value += len(repr(record(i, "x")))
    if i % 16 == 8:
        pair = collections.namedtuple(f"Pair{i}", ["left", "right"])
        value += sum(pair(i, 1))
    return value


def main():
    count = max(100, round(60_000 * SCALE))
    kept = collections.deque(maxlen=KEPT)
    started = time.monotonic()
    next_report = started
    checksum = 0
    i = 0
    while (time.monotonic() - started < SECONDS) if SECONDS > 0 else (i < count):
        checksum += one_function(i, kept)
        i += 1
        if RSS_EVERY > 0 and i % 100 == 0:
            now = time.monotonic()
            if now >= next_report:
                print(f"{RSS_MARKER} {now - started:.1f} {resident_kib()} {i}", file=sys.stderr, flush=True)
                next_report += RSS_EVERY
    if RSS_EVERY > 0:
        print(f"{RSS_MARKER} {time.monotonic() - started:.1f} {resident_kib()} {i}", file=sys.stderr, flush=True)
    print(i, checksum % 1_000_000_007)


if __name__ == "__main__":
    run_timed(main)
