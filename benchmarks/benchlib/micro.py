"""`run.py --micro`: the hot paths, each against the same operation without the profiler.

1. micro_calls.py: Python statements (calls, allocations) plain vs floor vs profiled.
2. kelvorine_alloc_under_preload: malloc/free pairs timed once plainly and once with the extension
   library in LD_PRELOAD. No thread of that program is enrolled for tracking, so the preloaded
   number is the replacements' untracked fast path.
3. kelvorine_microbench (Google Benchmark): malloc+free vs __libc_malloc/__libc_free, and the
   call-stack fingerprint vs a plain walk over the same call sites.
4. kelvorine_sampling_bench (Google Benchmark): one sampling tick with 1, 10 and 50 Python-like
   threads plus 20 native threads, against the 47 ms sampling interval.
5. kelvorine_timeline_memory: the timelines of one simulated day, against packed arrays.
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import textwrap
from pathlib import Path

from . import configs as configurations

BENCHMARKS = Path(__file__).resolve().parent.parent
REPO = BENCHMARKS.parent
TARGETS = ["kelvorine_alloc_under_preload", "kelvorine_microbench", "kelvorine_sampling_bench",
           "kelvorine_timeline_memory"]
SAMPLING_INTERVAL_US = 47_000


def build_native(build_dir: Path, progress) -> str | None:
    """Configure and build the native benchmark targets; None on success, else the error."""
    if shutil.which("cmake") is None:
        return "cmake is not on PATH"
    configure = ["cmake", "-S", str(REPO), "-B", str(build_dir),
                 "-DKELVORINE_BUILD_BENCHMARKS=ON", "-DCMAKE_BUILD_TYPE=Release",
                 f"-DPython_EXECUTABLE={sys.executable}"]
    if not (build_dir / "CMakeCache.txt").exists() and shutil.which("ninja"):
        configure += ["-G", "Ninja"]
    steps = [configure, ["cmake", "--build", str(build_dir), "-j2", "--target", *TARGETS]]
    for step in steps:
        progress("  $ " + " ".join(step))
        result = subprocess.run(step, capture_output=True, text=True, check=False)
        if result.returncode != 0:
            tail = "\n".join((result.stdout + result.stderr).strip().splitlines()[-25:])
            return f"native build failed ({' '.join(step[:2])}):\n{tail}"
    return None


def executable(build_dir: Path, name: str) -> Path:
    return build_dir / "benchmarks" / "native" / name


def library_path(python: str, cwd: Path) -> tuple[str | None, str | None]:
    """(path of the extension library, None) or (None, why not)."""
    reason = configurations.probe_profiler(python, cwd)
    if reason:
        return None, reason
    result = subprocess.run(
        [python, "-c", "import kelvorine._library as l; print(l.library_path())"],
        cwd=cwd, capture_output=True, text=True, check=False,
    )
    if result.returncode != 0:
        return None, result.stderr.strip().splitlines()[-1]
    return result.stdout.strip(), None


def preload_value(library: str) -> str:
    # The extension expects the interpreter's C API symbols to be there already, as they are in
    # a Python process; in a plain program they come from the shared libpython, preloaded first.
    parts = []
    if sysconfig.get_config_var("Py_ENABLE_SHARED"):
        libpython = Path(sysconfig.get_config_var("LIBDIR")) / sysconfig.get_config_var("LDLIBRARY")
        if libpython.exists():
            parts.append(str(libpython))
    parts.append(library)
    return " ".join(parts)


def run_alloc(program: Path, counts: list[str], preload: str | None) -> tuple[dict, str | None]:
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    if preload:
        env["LD_PRELOAD"] = preload
    result = subprocess.run([str(program), *counts], env=env, capture_output=True, text=True,
                            check=False)
    if result.returncode != 0:
        return {}, f"{program.name} exited with status {result.returncode}: {result.stderr.strip()}"
    values = {}
    for line in result.stdout.splitlines():
        key, _, value = line.partition(" ")
        values[key] = value
    # A preload that cannot take effect must not pass as a preloaded measurement.
    if preload:
        library = Path(preload.split()[-1]).resolve()
        provider = values.get("malloc_provider", "unknown")
        if provider == "unknown" or Path(provider).resolve() != library:
            return values, (f"LD_PRELOAD did not replace malloc: it came from {provider}, "
                            f"not from {library} (does the library define malloc?)")
    return values, None


def print_rows(header: list[str], rows: list[list[str]]) -> None:
    widths = [max(len(r[i]) for r in [header, *rows]) for i in range(len(header))]
    for row in [header, ["-" * w for w in widths], *rows]:
        print("  ".join([row[0].ljust(widths[0])] + [c.rjust(w) for c, w in zip(row[1:], widths[1:])]))


def alloc_section(build_dir: Path, python: str, cwd: Path, full: bool, record: dict) -> list[str]:
    problems = []
    program = executable(build_dir, "kelvorine_alloc_under_preload")
    counts = ["20000000", "200000"] if full else ["4000000", "40000"]
    plain, error = run_alloc(program, counts, None)
    if error:
        return [error]
    library, why_not = library_path(python, cwd)
    preloaded = {}
    if library:
        preloaded, error = run_alloc(program, counts, preload_value(library))
        if error:
            problems.append(error)
            preloaded = {}
    record["alloc_under_preload"] = {"plain": plain, "preloaded": preloaded, "library": library}
    print("\nAllocation pairs through malloc, and reallocs, ns per operation (untracked thread: the fast path)")
    rows = []
    for bench in ["malloc_free_64", "sampled_size", "libc_malloc_free_64", "realloc_64", "libc_realloc_64"]:
        a = float(plain[bench])
        row = [bench, f"{a:.1f}"]
        if preloaded:
            b = float(preloaded[bench])
            row += [f"{b:.1f}", f"{b / a:.2f}x"]
        rows.append(row)
    print_rows(["pair", "plain", "preloaded", "preloaded/plain"] if preloaded else
               ["pair", "plain"], rows)
    if not library:
        print(f"preloaded: SKIPPED ({why_not.splitlines()[0]})")
    return problems


def microbench_section(build_dir: Path, full: bool, record: dict) -> list[str]:
    program = executable(build_dir, "kelvorine_microbench")
    min_time = "0.5" if full else "0.05"
    result = subprocess.run(
        [str(program), "--benchmark_format=json", f"--benchmark_min_time={min_time}"],
        capture_output=True, text=True, check=False,
    )
    if result.returncode != 0:
        return [f"kelvorine_microbench failed with status {result.returncode}: "
                f"{result.stderr.strip()[-2000:]}"]
    data = json.loads(result.stdout)
    times = {b["name"]: b["real_time"] for b in data["benchmarks"] if b.get("run_type") != "aggregate"}
    record["microbench"] = times
    print("\nNative hot paths (Google Benchmark), ns per operation")
    rows = []
    if "BM_MallocFree" in times:
        rows.append(["malloc+free 64 B", f"{times['BM_MallocFree']:.1f}",
                     "__libc_malloc+__libc_free", f"{times['BM_LibcMallocFree_Baseline']:.1f}",
                     f"{times['BM_MallocFree'] / times['BM_LibcMallocFree_Baseline']:.2f}x"])
    if "BM_Realloc" in times:
        rows.append(["realloc 64 B <-> 128 B", f"{times['BM_Realloc']:.1f}",
                     "__libc_realloc", f"{times['BM_LibcRealloc_Baseline']:.1f}",
                     f"{times['BM_Realloc'] / times['BM_LibcRealloc_Baseline']:.2f}x"])
    for depth in (8, 32, 128):
        base = times.get(f"BM_WalkCallSites_Baseline/{depth}")
        for name, label in [("BM_Fingerprint", "fingerprint"), ("BM_FingerprintWithCopy", "copy+fingerprint")]:
            value = times.get(f"{name}/{depth}")
            if value is not None and base:
                rows.append([f"{label}, depth {depth}", f"{value:.1f}", "walk of the call sites",
                             f"{base:.1f}", f"{value / base:.2f}x"])
    if not any(name.startswith("BM_Fingerprint") for name in times):
        print("(fingerprint benchmarks not built: callstack/fingerprint.hpp was missing)")
    print_rows(["operation", "ns", "baseline", "ns", "ratio"], rows)
    return []


def sampling_section(build_dir: Path, full: bool, record: dict) -> list[str]:
    program = executable(build_dir, "kelvorine_sampling_bench")
    min_time = "0.5" if full else "0.1"
    result = subprocess.run(
        [str(program), "--benchmark_format=json", f"--benchmark_min_time={min_time}"],
        capture_output=True, text=True, check=False,
    )
    if result.returncode != 0:
        return [f"kelvorine_sampling_bench failed with status {result.returncode}: "
                f"{result.stderr.strip()[-2000:]}"]
    data = json.loads(result.stdout)
    times = {b["name"]: (b["cpu_time"], b["real_time"]) for b in data["benchmarks"]
             if b.get("run_type") != "aggregate"}
    record["sampling"] = times
    print("\nOne sampling tick, 20 native threads plus N Python threads (frame stacks of depth 30), us")
    rows = []
    for threads in (1, 10, 50):
        cpu, real = times[f"BM_SamplingTick/{threads}"]
        statuses, _ = times[f"BM_ThreadStatusesOnly/{threads}"]
        stacks, _ = times[f"BM_FrameStacksOnly/{threads}"]
        rows.append([f"N = {threads}", f"{cpu:.1f}", f"{real:.1f}", f"{statuses:.1f}", f"{stacks:.1f}",
                     f"{cpu / SAMPLING_INTERVAL_US:.2%}"])
    print_rows(["threads", "tick cpu", "tick wall", "thread list", "frame stacks", "cpu / 47 ms"], rows)
    return []


def timeline_memory_section(build_dir: Path, record: dict) -> list[str]:
    program = executable(build_dir, "kelvorine_timeline_memory")
    result = subprocess.run([str(program)], capture_output=True, text=True, check=False)
    print("\nTimelines of one simulated day (1.8 million ticks)")
    print(textwrap.indent(result.stdout.strip(), "  "))
    record["timeline_memory"] = result.stdout
    if result.returncode != 0:
        return [f"kelvorine_timeline_memory failed with status {result.returncode}"]
    return []


def main(args, progress) -> int:
    full = bool(args.full)
    problems: list[str] = []
    record: dict = {}
    # Python level first: it needs no native build.
    from micro_calls import main as micro_calls_main  # benchmarks/ is on sys.path

    number = "2000000" if full else "200000"
    rounds = "3" if full else "2"
    with tempfile.NamedTemporaryFile(suffix=".json") as calls_json:
        status = micro_calls_main(["--number", number, "--rounds", rounds,
                                   "--python", args.python, "--json", calls_json.name])
        if status != 0:
            problems.append("micro_calls.py failed")
        else:
            record["calls"] = json.loads(Path(calls_json.name).read_text())

    progress(f"building the native benchmarks in {args.native_build_dir}")
    error = build_native(args.native_build_dir, progress)
    if error:
        problems.append(error)
    else:
        with tempfile.TemporaryDirectory(prefix="kelvorine-micro-") as scratch:
            problems += alloc_section(args.native_build_dir, args.python, Path(scratch), full, record)
        problems += microbench_section(args.native_build_dir, full, record)
        problems += sampling_section(args.native_build_dir, full, record)
        problems += timeline_memory_section(args.native_build_dir, record)

    if args.json:
        args.json.parent.mkdir(parents=True, exist_ok=True)
        args.json.write_text(json.dumps({"micro": record, "problems": problems}, indent=2) + "\n")
        print(f"\nresults saved to {args.json}")
    if problems:
        print("\n" + "!" * 72, file=sys.stderr)
        for problem in problems:
            print(f"!!! {problem}", file=sys.stderr)
        print("!" * 72, file=sys.stderr)
        return 1
    return 0
