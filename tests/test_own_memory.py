"""The profiler's own memory in a program that keeps compiling new functions.

Programs compile functions while they run (exec, dataclasses, namedtuple, template engines). Each new
code object is registered with the memory state thread once; when its code objects are gone, the
function's name and line table must not stay for the life of the process, unless the report still
needs them: for a call stack of the memory graphs or a sample of the runtime graphs.

The programs wait for the state thread to catch up (a current-usage query is answered after every
command sent before it) before they read their resident memory, so a backlog of registrations never
counts as growth.
"""

from __future__ import annotations

import re

PRELUDE = """\
import ctypes
import sys
from kelvorine._library import library_path

_tracker = ctypes.CDLL(library_path())  # CDLL: the interpreter lock is released while it waits
_tracker.kelvorine_get_allocated_memory.argtypes = [ctypes.POINTER(ctypes.c_uint64)] * 2
_current, _peak = ctypes.c_uint64(), ctypes.c_uint64()

def caught_up():
    \"\"\"Returns once the memory state thread has applied every command sent so far.\"\"\"
    assert _tracker.kelvorine_get_allocated_memory(ctypes.byref(_current), ctypes.byref(_peak)) == 0

def resident_kib():
    caught_up()
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))

LONG = "x" * 300  # long names make every forgotten function cost about a kilobyte

def compile_and_call(i, body="return n + {i}", **names):
    name = f"compiled_{i}_{LONG}"
    source = f"def {name}(n):\\n    " + body.format(i=i) + "\\n"
    namespace = dict(names)
    exec(compile(source, f"<{LONG}-{i}>", "exec"), namespace)
    return namespace[name](i)
"""

GROWTH = PRELUDE + """
count = int(sys.argv[1])
for i in range(count):
    compile_and_call(i)
    if i == count // 4:
        first = resident_kib()
print(first, resident_kib())
"""


def test_compiling_functions_in_a_loop_keeps_the_profilers_memory_bounded(write_script, run_profiled):
    # 40,000 functions of about 1.4 kB of names each: some 40 MB over the last three quarters if the
    # names of dead functions were kept.
    result = run_profiled(["--multiple-jobs", write_script(GROWTH), "40000"])
    assert result.returncode == 0, result.stderr
    first, last = map(int, result.stdout.split())
    assert last - first < 10 * 1024, f"resident memory grew from {first} kB to {last} kB"


# Functions compiled, used and dropped early keep their names in the report while a call stack of
# live memory, of the peak or a sample names them, however many functions are compiled and dropped
# after them.
NAMED_AFTER_DROPPING = PRELUDE + """
import time

def spin(n):
    end = time.monotonic() + 0.5
    while time.monotonic() < end:
        pass
    return n

def throw_away(start, count):
    for i in range(start, start + count):
        compile_and_call(i)
    caught_up()

kept = compile_and_call("keeps", "return bytearray(32 << 20)")
compile_and_call("sampled_spinner", "return spin(n)", spin=spin)
# A call stack recorded, then holding nothing while its function's names may be dropped ...
compile_and_call("revived", "return bytearray(SIZE)", SIZE=2 << 20)
throw_away(0, 20000)
# ... and compiled again from the same source: the same call stack holds memory once more.
revived = compile_and_call("revived", "return bytearray(SIZE)", SIZE=32 << 20)
# The peak, freed at once: only the peak holds it.
compile_and_call("allocates_peak", "return len(bytearray(128 << 20))")
throw_away(20000, 20000)
"""


def test_dropped_functions_stay_named_in_the_report(write_script, run_profiled, tmp_path):
    out = tmp_path / "out"
    result = run_profiled(["-o", str(out), write_script(NAMED_AFTER_DROPPING)], env={"KELVORINE_OPEN_BROWSER": "no"})
    assert result.returncode == 0, result.stderr
    peak = (out / "peak-memory.prof").read_text(encoding="utf-8")
    runtime = (out / "performance.prof").read_text(encoding="utf-8")
    for name in ("keeps", "allocates_peak", "revived"):
        assert re.search(rf"<x+-{name}>:2 \(compiled_{name}_x+\)", peak), peak[:2000]
    assert "compiled_sampled_spinner_" in runtime, runtime[:2000]
    assert "UNKNOWN" not in peak and "UNKNOWN" not in runtime
