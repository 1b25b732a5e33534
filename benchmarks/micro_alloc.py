"""The allocation replacements on a tracking thread, plain vs profiled: malloc+free pairs, frees,
reallocs, and thread starts (pthread_create+join) from a C loop.

    python benchmarks/micro_alloc.py [--build-dir build/bench-native]

Builds the small loop library benchmarks/native/alloc_loop.c, then times the same loops in a
plain interpreter and under `kelvorine run --multiple-jobs` (whose main thread is enrolled for
tracking), alternating the two several times, and prints medians and ratios.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent

# (label, function, count, size): 64 B pairs stay on the unsampled path (one report per 16,384
# pairs); 64 KiB pairs are sampled every 16th; 1 MiB pairs are all sampled; frees of 64 B blocks;
# reallocs of a small block (unsampled) and of a 20 KiB one (large enough to be asked whether it
# was reported, and sampled every 50th); threads started and joined by a C loop (each one through
# the thread-start shim under the profiler); anonymous mmap+munmap pairs (each mapping reported);
# mremaps of an ordinary mapping (past the replacement's check for reservations). A fifth element
# runs the loop from that many nested Python calls (the sampled path reads the whole stack).
CASES = [
    ("malloc+free 64 B (unsampled)", "kelvorine_bench_malloc_free", 2_000_000, 64),
    ("malloc+free 64 KiB (1 in 16 sampled)", "kelvorine_bench_malloc_free", 200_000, 65536),
    ("malloc+free 1 MiB (all sampled)", "kelvorine_bench_malloc_free", 20_000, 1 << 20),
    ("the same, 40 Python frames deep", "kelvorine_bench_malloc_free", 20_000, 1 << 20, 40),
    ("free 64 B", "kelvorine_bench_free", 1_000_000, 64),
    ("realloc 64 B <-> 128 B (unsampled)", "kelvorine_bench_realloc", 2_000_000, 64),
    ("realloc 20 KiB <-> 20 KiB + 64", "kelvorine_bench_realloc", 1_000_000, 20 * 1024),
    ("pthread_create+join (C loop)", "kelvorine_bench_thread_start_join", 20_000, 0),
    ("mmap+munmap 64 KiB anonymous (reported)", "kelvorine_bench_mmap_munmap", 100_000, 65536),
    ("mremap 64 KiB <-> 64 KiB + 4 KiB", "kelvorine_bench_mremap", 200_000, 65536),
]

CHILD = r"""
import ctypes, json, sys
lib = ctypes.CDLL(sys.argv[1])
results = {}

def nested(depth, f, *args):
    return f(*args) if depth <= 1 else nested(depth - 1, f, *args)

for label, function, count, size, *depth in json.loads(sys.argv[2]):
    f = getattr(lib, function)
    f.restype = ctypes.c_double
    f.argtypes = [ctypes.c_long, ctypes.c_size_t]
    nested(depth[0] if depth else 1, f, count // 10, size)  # warm-up, through the same frames
    results[label] = nested(depth[0] if depth else 1, f, count, size)
print(json.dumps(results))
"""


def build(build_dir: Path) -> Path:
    subprocess.run(["cmake", "-S", str(REPO), "-B", str(build_dir), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DKELVORINE_BUILD_BENCHMARKS=ON", f"-DPython_EXECUTABLE={sys.executable}"],
                   check=True, capture_output=True)
    subprocess.run(["cmake", "--build", str(build_dir), "--target", "kelvorine_alloc_loop", "-j2"],
                   check=True, capture_output=True)
    return build_dir / "benchmarks" / "native" / "libkelvorine_alloc_loop.so"


def run_once(command: list[str], script: Path, library: Path, env: dict | None = None) -> dict:
    out = subprocess.run([*command, str(script), str(library), json.dumps(CASES)], check=True,
                         capture_output=True, text=True, cwd=tempfile.gettempdir(),
                         env={**os.environ, **(env or {})})
    return json.loads(out.stdout.strip().splitlines()[-1])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=str(REPO / "build" / "bench-native"))
    parser.add_argument("-n", "--rounds", type=int, default=5)
    args = parser.parse_args()
    library = build(Path(args.build_dir).resolve())
    env_free = {k: v for k, v in os.environ.items() if not k.startswith("KELVORINE_")}
    os.environ.clear()
    os.environ.update(env_free)
    with tempfile.TemporaryDirectory() as tmp:
        script = Path(tmp) / "alloc_child.py"
        script.write_text(CHILD)
        # Profiled twice: call stacks read from frame chains (the default) and kept by the frame hook.
        plain, profiled, hooked = [], [], []
        profiler = [sys.executable, "-m", "kelvorine", "run", "--multiple-jobs"]
        for _ in range(args.rounds):
            plain.append(run_once([sys.executable], script, library))
            profiled.append(run_once(profiler, script, library))
            hooked.append(run_once(profiler, script, library, {"KELVORINE_FRAMES": "hook"}))
    print(f"{'operation':40} {'plain ns':>9} {'profiled ns':>12} {'ratio':>7} {'hook ns':>9} {'chain/hook':>10}")
    for label, *_ in CASES:
        p = statistics.median(r[label] for r in plain)
        k = statistics.median(r[label] for r in profiled)
        h = statistics.median(r[label] for r in hooked)
        print(f"{label:40} {p:9.1f} {k:12.1f} {k / p:6.2f}x {h:9.1f} {k / h:9.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
