"""Frame tracking under real profiled runs.

The oracle is `kelvorine_assert_frame_correct`: called from Python, it compares the calling thread's
tracked top frame (function and current line) with the interpreter's and aborts the process when they
disagree. A script passes when it exits 0 and prints its expected output. The functions are called
through ctypes.PyDLL, which keeps the interpreter lock held as they require.
"""

from __future__ import annotations

import textwrap
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[1]
FIXTURES = Path(__file__).resolve().parent / "fixtures" / "tracking"

PRELUDE = """\
import ctypes
import sys
from kelvorine._library import library_path

_library = ctypes.PyDLL(library_path())
check = _library.kelvorine_assert_frame_correct
check.argtypes, check.restype = [], None
current_line = _library.kelvorine_get_current_line_number
current_line.argtypes, current_line.restype = [], ctypes.c_int32
fingerprint = _library.kelvorine_get_callstack_fingerprint
fingerprint.argtypes, fingerprint.restype = [], ctypes.c_uint64
"""


@pytest.fixture(params=["chain", "hook"])
def frames(request):
    """Each test runs with call stacks read from the interpreter's frame chains and with the frame hook."""
    return request.param


@pytest.fixture
def run_probe(write_script, run_profiled, frames):
    """run_probe(body, env=None): runs PRELUDE + body under `kelvorine run --multiple-jobs`."""

    def run(body: str, env=None):
        script = write_script(PRELUDE + textwrap.dedent(body), "probe.py")
        return run_profiled(["--multiple-jobs", script], env={"KELVORINE_FRAMES": frames, **(env or {})})

    return run


def assert_clean_exit(result, expected_tail: str) -> None:
    assert "disagrees" not in result.stderr, result.stderr
    assert result.returncode == 0, result.stderr
    assert result.stdout.endswith(expected_tail), (result.stdout, result.stderr)


CALLS = """
import contextlib
import functools

def nest(n):
    check()
    if n:
        nest(n - 1)
        check()

for n in (0, 1, 5, 50, 500):
    nest(n)
    check()

class Meta(type):
    def __new__(mcls, name, bases, namespace):
        check()
        return super().__new__(mcls, name, bases, namespace)

class Thing(metaclass=Meta):
    check()
    def __init__(self): check()
    @property
    def prop(self): check(); return 1
    def __getattr__(self, name): check(); return 2
    def __eq__(self, other): check(); return True
    __hash__ = object.__hash__
    @classmethod
    def make(cls): check(); return cls()
    @staticmethod
    def static(): check()

thing = Thing.make()
assert (thing.prop, thing.missing, thing == 0) == (1, 2, True)
Thing.static()
sorted([3, 1, 2], key=lambda v: (check(), v)[1])
list(map(lambda v: check(), range(3)))
functools.reduce(lambda a, b: (check(), a + b)[1], range(5))
[check() for _ in range(3)]
{k: check() for k in range(2)}
exec("def from_exec():\\n    check()\\nfrom_exec()\\ncheck()")
eval("check()")

@contextlib.contextmanager
def managed():
    check()
    yield
    check()

with managed():
    check()

def decorate(f):
    @functools.wraps(f)
    def wrapper(*args):
        check()
        return f(*args)
    return wrapper

@decorate
def decorated():
    check()

decorated()
functools.partial(nest, 3)()
next(iter(lambda: check(), 1))
import json  # the import machinery runs Python code through the hook
json.loads("[1]", object_hook=lambda d: (check(), d)[1])
check()
print("done")
"""

EXCEPTIONS = """
def fail(n):
    if n == 0:
        raise ValueError("bottom")
    fail(n - 1)

def caught_in_place():
    try:
        raise KeyError
    except KeyError:
        check()
    check()

def caught_far_up():
    try:
        fail(30)
    except ValueError:
        check()
    check()

def reraise():
    try:
        fail(5)
    except ValueError:
        check()
        raise

def reraise_as():
    try:
        reraise()
    except ValueError as error:
        check()
        raise RuntimeError("wrapped") from error

def with_finally():
    try:
        fail(3)
    finally:
        check()

class Suppress:
    def __enter__(self): check()
    def __exit__(self, *exc): check(); return True

def suppressed():
    with Suppress():
        fail(4)
    check()

def nested_handlers():
    try:
        fail(2)
    except ValueError:
        try:
            fail(2)
        except ValueError:
            check()
        check()

def forever(n):
    return forever(n + 1)

caught_in_place()
caught_far_up()
try:
    reraise_as()
except RuntimeError:
    check()
try:
    with_finally()
except ValueError:
    check()
suppressed()
nested_handlers()
try:
    next(iter([]))
except StopIteration:
    check()
try:
    import no_such_module_for_kelvorine_tests
except ImportError:
    check()
try:
    forever(0)
except RecursionError:
    check()
try:
    raise ExceptionGroup("group", [ValueError(1), KeyError(2)])
except* ValueError:
    check()
except* KeyError:
    check()
check()
print("done")
"""

GENERATORS = """
import itertools

def counter(n):
    for i in range(n):
        check()
        try:
            yield i
        except ValueError:
            check()
            yield "thrown"
        check()
    check()

g = counter(10)
next(g); check()
g.send("x"); check()
assert g.throw(ValueError) == "thrown"; check()
next(g)
g.close(); check()

def delegate():
    yield from counter(3)
    check()
    yield from (check() or v for v in range(2))
    check()

assert list(delegate()) == [0, 1, 2, 0, 1]

def raising():
    check()
    yield 1
    raise KeyError

try:
    list(raising())
except KeyError:
    check()

def closing():
    try:
        yield 1
    finally:
        check()

c = closing()
next(c)
del c  # closed when collected: GeneratorExit is thrown into the frame
check()
assert list(itertools.islice(counter(100), 5)) == [0, 1, 2, 3, 4]
check()

def nested(n):
    if n == 0:
        check()
        yield 0
        return
    for v in nested(n - 1):
        check()
        yield v + 1

assert list(nested(20)) == [20]
assert sum(x for x in counter(5)) == 10
check()
print("done")
"""

COROUTINES = """
import asyncio

async def leaf(n):
    check()
    await asyncio.sleep(0)
    check()
    if n:
        return await leaf(n - 1) + 1
    return 0

async def failing():
    check()
    await asyncio.sleep(0)
    raise ValueError

async def ticker():
    for i in range(3):
        await asyncio.sleep(0)
        check()
        yield i

class Resource:
    async def __aenter__(self):
        check()
        await asyncio.sleep(0)
        return self
    async def __aexit__(self, *exc):
        check()
        await asyncio.sleep(0)

async def sleeper():
    try:
        await asyncio.sleep(10)
    except asyncio.CancelledError:
        check()
        raise

def blocking(n):
    check()
    return n * 2

async def main():
    check()
    results = await asyncio.gather(*(leaf(i) for i in range(8)))
    check()
    try:
        await failing()
    except ValueError:
        check()
    mixed = await asyncio.gather(failing(), leaf(2), return_exceptions=True)
    check()
    values = [v async for v in ticker()]
    check()
    async with Resource():
        check()
    task = asyncio.create_task(sleeper())
    await asyncio.sleep(0)
    task.cancel()
    try:
        await task
    except asyncio.CancelledError:
        check()
    loop = asyncio.get_running_loop()
    loop.call_soon(check)
    await asyncio.sleep(0)
    doubled = await loop.run_in_executor(None, blocking, 21)
    check()
    return results, type(mixed[0]).__name__, mixed[1], values, doubled

print(asyncio.run(main()))
check()
coroutine = leaf(0)  # driven by hand
assert coroutine.send(None) is None
try:
    coroutine.send(None)
except StopIteration as stop:
    assert stop.value == 0
check()
print("done")
"""

CALLBACKS = """
import atexit
import gc
import signal
import threading
import weakref

def on_signal(number, frame):
    check()

signal.signal(signal.SIGUSR1, on_signal)

def interrupted():
    signal.raise_signal(signal.SIGUSR1)
    check()

interrupted()

class Finalized:
    def __del__(self):
        check()

def finalizers():
    Finalized()
    check()
    cycle = Finalized()
    cycle.self = cycle
    del cycle
    gc.collect()
    check()

finalizers()

class Target:
    pass

target = Target()
reference = weakref.ref(target, lambda ref: check())
del target
check()

gc.callbacks.append(lambda phase, info: check())
gc.collect()
gc.callbacks.clear()

local = threading.local()

def worker():
    local.value = Finalized()  # finalized while the thread shuts down
    check()

for _ in range(3):
    thread = threading.Thread(target=worker)
    thread.start()
    thread.join()
check()

def tracer(frame, event, arg):
    return tracer

def traced():
    check()
    return 1

sys.settrace(tracer)
traced()
check()
sys.settrace(None)
sys.setprofile(lambda *args: None)
traced()
check()
sys.setprofile(None)
atexit.register(lambda: (check(), print("atexit")))
print("done")
"""


@pytest.mark.parametrize(
    "body, tail",
    [
        pytest.param(CALLS, "done\n", id="calls"),
        pytest.param(EXCEPTIONS, "done\n", id="exceptions"),
        pytest.param(GENERATORS, "done\n", id="generators"),
        pytest.param(COROUTINES, "done\n", id="coroutines"),
        pytest.param(CALLBACKS, "done\natexit\n", id="interpreter-callbacks"),
    ],
)
def test_tracked_frame_agrees_with_interpreter(run_probe, body, tail):
    assert_clean_exit(run_probe(body), tail)


def test_threads_track_their_own_frames(run_probe):
    result = run_probe(
        """
        import threading

        sys.setswitchinterval(1e-6)  # switch threads as often as possible

        def descend(n):
            check()
            if n:
                value = descend(n - 1) + 1
                check()
                return value
            try:
                raise ValueError
            except ValueError:
                check()
            return 0

        def produce():
            for i in range(3):
                check()
                yield descend(i)

        def worker(slot, start, results):
            start.wait()
            total = 0
            for k in range(200):
                total += descend(k % 30) + sum(produce())
                check()
            results[slot] = total

        count = 6
        start = threading.Barrier(count + 1)
        results = [None] * (count + 1)
        threads = [threading.Thread(target=worker, args=(i, start, results)) for i in range(count)]
        for thread in threads:
            thread.start()
        worker(count, start, results)  # the main thread joins in
        for thread in threads:
            thread.join()
        check()
        print(results)
        """
    )
    assert_clean_exit(result, f"{[3400] * 7}\n")


DEEP = """
import threading

sys.setrecursionlimit(100_000)
threading.stack_size(512 * 1024 * 1024)

def python_depth():
    # Every frame of a thread started by the script went through the hook.
    frame, depth = sys._getframe(1), 0
    while frame is not None:
        depth, frame = depth + 1, frame.f_back
    return depth

def descend(depth, target, reached):
    if depth <= 2000:
        check()
    if depth < target:
        descend(depth + 1, target, reached)
    else:
        reached.append(depth)
        fingerprint()
        bytearray(2 * 1024 * 1024)
        if depth <= 2000:
            check()
    if depth <= 2000:
        check()

def fail(n):
    if n == 0:
        raise KeyError("deep")
    fail(n - 1)

def worker(reached):
    base = python_depth() + 1  # the depth of a frame that this function calls
    check()
    descend(base, 2000, reached)  # the deepest checkable frame
    check()
    for target in (2001, 2500, 5000, 60_000):
        descend(base, target, reached)
        check()
    try:
        fail(6000)
    except KeyError:
        check()
    descend(base, 1500, reached)
    check()

reached = []
thread = threading.Thread(target=worker, args=(reached,))
thread.start()
thread.join()
check()
print(reached)
"""


def test_frames_agree_again_after_recursion_past_capacity(run_probe):
    """Frames past the 2000-entry capacity are counted but not recorded; after returning from them
    (normally or by an exception) the tracked stack matches the interpreter again."""
    assert_clean_exit(run_probe(DEEP), "[2000, 2001, 2500, 5000, 60000, 1500]\n")


def test_oracle_reports_an_untracked_top_frame(run_probe):
    """The oracle is not vacuous: at depth 2001 the tracked top frame is unknown and it aborts."""
    result = run_probe(
        """
        import threading

        threading.stack_size(64 * 1024 * 1024)
        sys.setrecursionlimit(10_000)

        def descend(depth):
            if depth == 2001:
                print("checking", flush=True)
                check()
                print("survived", flush=True)
            else:
                descend(depth + 1)

        def worker():
            frame, depth = sys._getframe(), 0
            while frame is not None:
                depth, frame = depth + 1, frame.f_back
            descend(depth + 1)

        thread = threading.Thread(target=worker)
        thread.start()
        thread.join()
        """
    )
    assert result.returncode != 0
    assert result.stdout == "checking\n"
    assert "frame tracking disagrees with the interpreter" in result.stderr


LINES = """
pairs = []

def record(pair):
    pairs.append(pair)

record((current_line(), sys._getframe().f_lineno))

def body(x):
    record((current_line(), sys._getframe().f_lineno))
    record(
        (current_line(), sys._getframe().f_lineno))
    for i in range(3):
        if i == 2:
            record((current_line(), sys._getframe().f_lineno))
        record((current_line(), sys._getframe().f_lineno))
    try:
        1 / 0
    except ZeroDivisionError:
        record((current_line(), sys._getframe().f_lineno))
    finally:
        record((current_line(), sys._getframe().f_lineno))
    match x:
        case {"key": value}:
            record((current_line(), sys._getframe().f_lineno))
    while x:
        record((current_line(), sys._getframe().f_lineno)); x = None
    long_names_to_push_the_call_past_column_two_hundred = "a long line ....................................................................................................................................."; record((current_line(), sys._getframe().f_lineno))
    [record((current_line(), sys._getframe().f_lineno)) for _ in range(2)]
    record((lambda: (current_line(), sys._getframe().f_lineno))())
    def inner():
        record((current_line(), sys._getframe().f_lineno))
        yield
    list(inner())
FAR_LINE_MARKER

body({"key": 1})
record((current_line(), sys._getframe().f_lineno))
print(len(pairs), [pair for pair in pairs if pair[0] != pair[1]])
"""


@pytest.mark.parametrize(
    "env",
    [
        pytest.param(None, id="default-locations"),
        # Without column information the location table uses its no-column entries.
        pytest.param({"PYTHONNODEBUGRANGES": "1"}, id="no-column-locations"),
    ],
)
def test_current_line_number_matches_interpreter(run_probe, env):
    # A function that ends far below its last call: large line deltas in the location table.
    body = LINES.replace("FAR_LINE_MARKER", "    pass\n" + "\n" * 300 + "    return None")
    result = run_probe(body, env=env)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "17 []\n"


def test_callstack_fingerprints(run_probe):
    result = run_probe(
        """
        import threading

        def sample():
            values = [fingerprint() for _ in range(3)]  # one call instruction, three times
            values.append(fingerprint())  # another line
            values.append(fingerprint()); values.append(fingerprint())  # one line, two calls
            return values

        def via_other_caller():
            return sample()

        def deep(n):
            return sample() if n == 0 else deep(n - 1)

        first, again = [sample() for _ in range(2)]  # the same stack twice

        def two_call_sites():
            here = sample()
            there = sample()  # the same functions at the same depth, called from another line
            return here, there

        here, there = two_call_sites()
        other = via_other_caller()
        deeper = deep(3)

        def in_thread(out):
            out.append(sample())

        from_threads = []
        for _ in range(2):
            thread = threading.Thread(target=in_thread, args=(from_threads,))
            thread.start()
            thread.join()

        facts = {
            "same call site repeated": first[0] == first[1] == first[2],
            "different line differs": first[0] != first[3],
            "same line, other call differs": first[4] != first[5] and first[3] != first[4],
            "same stack later is equal": first == again,
            "other call site in the caller differs": here[0] != there[0],
            "other caller differs": other[0] != first[0],
            "other depth differs": deeper[0] != first[0] and deeper[0] != other[0],
            "same stack in two threads is equal": from_threads[0] == from_threads[1],
            "thread stack differs from main": from_threads[0][0] != first[0],
        }
        print(sorted(name for name, holds in facts.items() if not holds))
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "[]\n"


@pytest.mark.parametrize(
    "script, args",
    [
        pytest.param(REPO / "examples" / "word_frequencies.py", ["20000"], id="word_frequencies"),
        pytest.param(FIXTURES / "call_patterns.py", [], id="call_patterns"),
    ],
)
def test_profiled_output_equals_unprofiled_output(assert_output_as_unprofiled, script, args):
    assert_output_as_unprofiled(script, *args)
