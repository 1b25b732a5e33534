"""Python call stacks read from the interpreter's frame chains (the default) and kept by the frame
hook (KELVORINE_FRAMES=hook) are the same stacks, and the chains leave the program as it runs plainly.

The oracle for the stacks is the interpreter itself: at a line that makes a large (certainly
sampled) allocation, the program takes `traceback.extract_stack()`, and the report's
peak-memory.prof must hold exactly that stack (file, line and function of every frame) for it.
"""

from __future__ import annotations

import textwrap

import pytest

MiB = 1 << 20

PRELUDE = """\
import asyncio
import sys
import threading
import traceback

kept = []
expected = {}

def allocate(case):
    # One line: the allocation and the stack the interpreter reports for it.
    kept.append(bytearray(24 << 20)); expected[case] = traceback.extract_stack()
"""

CASES = {
    "calls": """
        def leaf():
            allocate("calls")
        def middle():
            return leaf()
        class Thing:
            def method(self):
                middle()
        Thing().method()
    """,
    "generator": """
        def produce():
            yield 1
            allocate("generator")
            yield 2
        values = produce()
        next(values)
        def resume():
            next(values)
        resume()
    """,
    "generator-resumed-elsewhere": """
        def started_here():
            yield 1
            allocate("generator-resumed-elsewhere")
            yield 2
        suspended = started_here()
        next(suspended)
        def resume_elsewhere():
            next(suspended)
        elsewhere = threading.Thread(target=resume_elsewhere)
        elsewhere.start()
        elsewhere.join()
    """,
    "coroutine": """
        async def inner():
            await asyncio.sleep(0)
            allocate("coroutine")
        async def main():
            await asyncio.gather(inner(), asyncio.sleep(0))
        asyncio.run(main())
    """,
    "thread": """
        def work():
            allocate("thread")
        thread = threading.Thread(target=work)
        thread.start()
        thread.join()
    """,
    "exception-handler": """
        def fail():
            raise ValueError
        def handle():
            try:
                fail()
            except ValueError:
                allocate("exception-handler")
        handle()
    """,
    "recursion-5000": """
        sys.setrecursionlimit(20_000)
        threading.stack_size(256 << 20)  # room for the hook, which recurses in C
        def descend(n):
            if n == 0:
                allocate("recursion-5000")
            else:
                descend(n - 1)
        thread = threading.Thread(target=descend, args=(5000,))
        thread.start()
        thread.join()
    """,
}

EPILOGUE = """
for case, stack in expected.items():
    print(case, ";".join(f"{frame.filename}:{frame.lineno} ({frame.name})" for frame in stack[:2000]), sep="\\t")
"""


# The ways call stacks are kept: read from the frame chains (the default), kept by the hook as asked,
# and kept by the hook because the interpreter's frame layout is not the expected one (an internal
# switch takes the start-up check for failed).
FRAME_MODES = {
    "chain": {"KELVORINE_FRAMES": "chain"},
    "hook": {"KELVORINE_FRAMES": "hook"},
    "hook after a failed layout check": {"__KELVORINE_FRAME_LAYOUT_MISMATCH": "1",
                                         "KELVORINE_LOG": "kelvorine::python=info"},
}


@pytest.mark.parametrize("frames", FRAME_MODES)
def test_sampled_allocation_stacks_are_the_interpreters(write_script, run_profiled, tmp_path, frames):
    body = PRELUDE + "".join(textwrap.dedent(case) for case in CASES.values()) + EPILOGUE
    script = write_script(body, "stacks.py")
    result = run_profiled(["-o", tmp_path / "out", script], env=FRAME_MODES[frames])
    assert result.returncode == 0, result.stderr
    fallback = "The interpreter's frame layout is not the expected one: the frame hook keeps the call stacks"
    assert (fallback in result.stderr) == (frames == "hook after a failed layout check"), result.stderr
    expected = dict(line.split("\t") for line in result.stdout.splitlines())
    assert sorted(expected) == sorted(CASES)
    # Each line: the frames, outermost first, joined by ";", then a space and the bytes held.
    held = {}
    for line in (tmp_path / "out" / "peak-memory.prof").read_text().splitlines():
        stack, size = line.rsplit(" ", 1)
        held[stack] = held.get(stack, 0) + int(size)
    mismatched = {case: stack for case, stack in expected.items() if held.get(stack, 0) < 24 * MiB}
    # On a mismatch, show the report's stacks of the allocating function.
    assert mismatched == {}, [stack for stack in held if "(allocate)" in stack]


RECURSIONS = """
import sys
import threading

def descend(n):
    return 0 if n == 0 else descend(n - 1) + 1

threading.stack_size(256 * 1024)
results = []
thread = threading.Thread(target=lambda: results.append(descend(900)))
thread.start()
thread.join()
print("small thread stack", results)
sys.setrecursionlimit(250_000)
print("raised limit", descend(200_000))
"""


def test_recursion_that_runs_plainly_runs_profiled(write_script, run_plain, run_profiled):
    script = write_script(RECURSIONS, "recursions.py")
    plain = run_plain([script])
    assert plain.stdout == "small thread stack [900]\nraised limit 200000\n", plain.stderr
    profiled = run_profiled(["--multiple-jobs", script])
    assert (profiled.returncode, profiled.stdout, profiled.stderr) == (0, plain.stdout, plain.stderr)


REFERENCES = """
import sys

def count(argument):
    return sys.getrefcount(argument)

def generator(argument):
    yield sys.getrefcount(argument)

class Holder:
    def method(self, argument):
        return sys.getrefcount(argument)

value = object()
print(count(value), next(generator(value)), Holder().method(value), sys.getrefcount(value))
"""


def test_reference_counts_of_arguments_are_as_plain(write_script, run_plain, run_profiled):
    # pandas warns about chained assignment from sys.getrefcount: an extra reference would silence it.
    script = write_script(REFERENCES, "references.py")
    plain = run_plain([script])
    assert plain.returncode == 0, plain.stderr
    profiled = run_profiled(["--multiple-jobs", script])
    assert (profiled.returncode, profiled.stdout) == (0, plain.stdout), profiled.stderr
