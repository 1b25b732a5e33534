"""The profiled program does not notice the profiler.

Each program runs twice, as `python ARGS` and as `kelvorine run ARGS`, with the same interpreter,
environment and working directory, and both runs must agree: exit status, standard output, and
standard error apart from the profiler's own "=kelvorine=" lines. Where the profiler cannot
behave identically (very deep recursion, which needs C stack under a frame hook), the program
must get a RecursionError and go on, never crash.
"""

from __future__ import annotations

import json
import os
import resource
import textwrap

import pytest

from conftest import without_profiler_lines

MULTIPLE = "--multiple-jobs"


def outcome(result) -> tuple:
    return result.returncode, result.stdout, without_profiler_lines(result.stderr)


@pytest.fixture
def run_both(tmp_path, run_plain, run_profiled):
    """run_both(args, files={name: source}, mode=[MULTIPLE], **kwargs) -> (plain, profiled)."""

    def run(args, files=None, mode=(MULTIPLE,), **kwargs):
        for name, source in (files or {}).items():
            path = tmp_path / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(textwrap.dedent(source))
        return run_plain(args, **kwargs), run_profiled([*mode, *args], **kwargs)

    return run


PICKLE_AFTER_THE_BODY = """\
    import atexit, pickle, threading, time

    class Point:
        pass

    def at_exit():
        print("atexit", type(pickle.loads(pickle.dumps(Point()))).__name__)

    body_done = threading.Event()

    def later():
        body_done.wait()  # still running when the script's body has finished
        print("thread", type(pickle.loads(pickle.dumps(Point()))).__name__)

    atexit.register(at_exit)
    threading.Thread(target=later).start()
    print("body done")
    body_done.set()
"""

TRACEMALLOC_FRAMES = """\
    import os, tracemalloc
    tracemalloc.start(10)

    def allocate():
        return [bytearray(4096) for _ in range(200)]

    kept = allocate()
    top = tracemalloc.take_snapshot().statistics("traceback")[0]
    print([(os.path.basename(frame.filename), frame.lineno) for frame in top.traceback])
"""

UNCAUGHT = """\
    def inner():
        raise ValueError("boom from the target")

    def outer():
        inner()

    outer()
"""

# (files, args, standard input): what the program sees of itself and how it ends.
LAUNCH_CASES = {
    "builtins-is-the-module": (
        {"prog.py": '__builtins__.print("ok", type(__builtins__).__name__)\n'}, ["prog.py"], None),
    "file-stays-usable-after-chdir": (
        {"prog.py": "import os\nprint(__file__)\nos.chdir('/')\nprint(open(__file__).readline().strip())\n"},
        ["prog.py"], None),
    "main-namespace": ({"prog.py": "print(sorted(globals()))\n"}, ["prog.py"], None),
    "environment-names": ({"prog.py": "import os\nprint(sorted(os.environ))\n"}, ["prog.py"], None),
    "stack-of-the-script": (
        {"prog.py": "import traceback\nprint(traceback.extract_stack())\n"}, ["prog.py"], None),
    "stack-of-a-module": (
        {"pkg/__init__.py": "", "pkg/tool.py": "import traceback\nprint(traceback.extract_stack())\n"},
        ["-m", "pkg.tool"], None),
    "custom-excepthook": (
        {"prog.py": """\
            import sys
            def hook(kind, value, tb):
                print("custom hook:", kind.__name__, value, file=sys.stderr)
            sys.excepthook = hook
            raise ValueError("boom")
            """},
        ["prog.py"], None),
    "main-classes-pickle-after-the-body": ({"prog.py": PICKLE_AFTER_THE_BODY}, ["prog.py"], None),
    "uncaught-exception-in-a-script": ({"failing.py": UNCAUGHT}, ["failing.py"], None),
    "uncaught-exception-in-a-module": ({"failing.py": UNCAUGHT}, ["-m", "failing"], None),
    "keyboard-interrupt": (
        {"prog.py": "def wait():\n    raise KeyboardInterrupt\n\nwait()\n"}, ["prog.py"], None),
    "tracemalloc-frames": ({"prog.py": TRACEMALLOC_FRAMES}, ["prog.py"], None),
    "command": ({}, ["-c", "import sys; print(sys.argv, __name__)", "a", "-b"], None),
    "standard-input": ({}, ["-", "a"], "import sys\nprint(sys.argv, __name__, sys.path[0] == '')\n"),
    "directory-with-main": ({"app/__main__.py": "import sys\nprint(sys.argv, __file__)\n"}, ["app", "x"], None),
    "script-named-like-an-option": ({"-dash.py": "print('dash')\n"}, ["--", "-dash.py"], None),
    "missing-script": ({}, ["missing.py"], None),
    "missing-module": ({}, ["-m", "no_such_module_here"], None),
    "missing-submodule": ({}, ["-m", "json.no_such_submodule"], None),
    "exit-status": ({"prog.py": "import sys\nsys.exit(7)\n"}, ["prog.py"], None),
    "exit-message": ({"prog.py": "import sys\nsys.exit('goodbye')\n"}, ["prog.py"], None),
}


@pytest.mark.parametrize("mode", [[MULTIPLE], []], ids=["multiple-jobs", "single-job"])
@pytest.mark.parametrize("case", list(LAUNCH_CASES))
def test_program_runs_as_the_interpreter_runs_it(run_both, case, mode):
    files, args, stdin = LAUNCH_CASES[case]
    plain, profiled = run_both(args, files=files, mode=mode, stdin=stdin)
    assert outcome(profiled) == outcome(plain)


DEEP_RECURSION = """\
    import sys, threading
    stack_size, depth = int(sys.argv[1]), int(sys.argv[2])
    sys.setrecursionlimit(depth + 100)

    def down(n):
        return 0 if n == 0 else 1 + down(n - 1)

    def body():
        try:
            print(down(depth))
        except RecursionError:
            print("RecursionError")
        print("went on")

    if stack_size:
        threading.stack_size(stack_size)
        thread = threading.Thread(target=body)
        thread.start()
        thread.join()
    else:
        body()
"""


def _small_main_stack():
    resource.setrlimit(resource.RLIMIT_STACK, (256 * 1024, resource.getrlimit(resource.RLIMIT_STACK)[1]))


@pytest.mark.parametrize(
    "stack_size, depth, preexec_fn",
    [
        (256 * 1024, 900, None),
        (512 * 1024, 10_000, None),
        (64 * 1024, 1_000, None),
        (0, 900, _small_main_stack),
    ],
    ids=["thread-256k", "thread-512k", "thread-64k", "main-thread-under-ulimit-256k"],
)
def test_deep_recursion_on_small_stacks_never_crashes(run_both, stack_size, depth, preexec_fn):
    """Under the frame hook every Python call takes C stack: a recursion the plain interpreter
    completes may end in RecursionError instead, but the program goes on."""
    plain, profiled = run_both(
        ["prog.py", stack_size, depth], files={"prog.py": DEEP_RECURSION}, preexec_fn=preexec_fn
    )
    assert plain.returncode == 0 and plain.stdout == f"{depth}\nwent on\n", plain.stderr
    assert profiled.returncode == 0, profiled.stderr
    assert profiled.stdout in (plain.stdout, "RecursionError\nwent on\n")


CALLBACK_ON_OWN_STACK = """\
    import ctypes
    libc = ctypes.CDLL(None)
    CONTEXT_SIZE = 4096  # larger than glibc's ucontext_t on x86-64
    STACK_SIZE = 1 << 20
    main_context = ctypes.create_string_buffer(CONTEXT_SIZE)
    context = ctypes.create_string_buffer(CONTEXT_SIZE)
    stack = ctypes.create_string_buffer(STACK_SIZE)  # heap memory, far from the thread's stack
    results = []

    def down(n):
        return 0 if n == 0 else 1 + down(n - 1)

    @ctypes.CFUNCTYPE(None)
    def on_own_stack():
        results.append(down(200))

    assert libc.getcontext(context) == 0
    ctypes.c_void_p.from_buffer(context, 8).value = ctypes.addressof(main_context)  # uc_link
    ctypes.c_void_p.from_buffer(context, 16).value = ctypes.addressof(stack)  # uc_stack.ss_sp
    ctypes.c_size_t.from_buffer(context, 32).value = STACK_SIZE  # uc_stack.ss_size
    libc.makecontext(context, on_own_stack, 0)
    assert libc.swapcontext(main_context, context) == 0
    print(results)
"""


def test_callback_on_a_stack_the_program_made_runs_normally(run_both):
    plain, profiled = run_both(["prog.py"], files={"prog.py": CALLBACK_ON_OWN_STACK})
    assert outcome(plain) == (0, "[200]\n", "")
    assert outcome(profiled) == outcome(plain)


SIGNAL_CASES = {
    # The program blocks SIGUSR1 to wait for it: the pending signal must stay for sigwait.
    "sigwait": """\
        import os, signal
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})
        os.kill(os.getpid(), signal.SIGUSR1)
        print("waited for", signal.Signals(signal.sigwait({signal.SIGUSR1})).name)
        """,
    # The program defers SIGUSR1: its handler runs when the program unblocks it, not before.
    "deferred": """\
        import os, signal, time
        seen = []
        signal.signal(signal.SIGUSR1, lambda *_: seen.append("handled"))
        signal.signal(signal.SIGUSR2, lambda *_: seen.append("marker"))
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})
        os.kill(os.getpid(), signal.SIGUSR1)
        # A signal that is not blocked, sent after it: once its handler has run, a SIGUSR1 that
        # reached a thread would have been handled too (handlers run in signal number order).
        os.kill(os.getpid(), signal.SIGUSR2)
        while "marker" not in seen:
            time.sleep(0.001)
        print("while blocked", seen)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGUSR1})
        print("after unblocking", seen)
        """,
    # Every other thread of the process (the profiler's) blocks every signal that can be blocked.
    "other-threads-block-everything": """\
        import os, threading
        def blocked(tid):
            with open(f"/proc/self/task/{tid}/status") as status:
                mask = int(next(l for l in status if l.startswith("SigBlk:")).split()[1], 16)
            catchable = set(range(1, 32)) - {9, 19}  # all but SIGKILL and SIGSTOP
            return all(mask >> (n - 1) & 1 for n in catchable)
        others = [t for t in os.listdir("/proc/self/task") if int(t) != threading.get_native_id()]
        print("unblocked threads:", [t for t in others if not blocked(t)])
        """,
}


@pytest.mark.parametrize("mode", [[MULTIPLE], []], ids=["multiple-jobs", "single-job"])
@pytest.mark.parametrize("case", list(SIGNAL_CASES))
def test_signals_the_program_blocks_stay_with_the_program(run_both, case, mode):
    plain, profiled = run_both(["prog.py"], files={"prog.py": SIGNAL_CASES[case]}, mode=mode)
    assert plain.returncode == 0, plain.stderr
    assert outcome(profiled) == outcome(plain)


SHOW_TEMPORARY_DIRECTORY = """\
    import json, os, subprocess, tempfile
    ipc = subprocess.run(["sh", "-c", 'echo "$__KELVORINE_IPC_DIRECTORY"'],
                         capture_output=True, text=True).stdout.strip()
    print(json.dumps({"ipc": ipc, "exists": os.path.isdir(ipc), "tempfile": tempfile.gettempdir()}))
"""


@pytest.mark.parametrize(
    "case",
    ["missing", "a-file", "read-only", "relative", "temp-variable", "tmp-variable-after-missing-ones"],
)
def test_ipc_directory_goes_where_tempfile_finds_the_temporary_directory(
    tmp_path, write_script, run_profiled, permission_bound, case
):
    for name in ("temp", "tmp", "read-only"):
        (tmp_path / name).mkdir()
    (tmp_path / "read-only").chmod(0o555)
    (tmp_path / "file").write_text("")
    missing = str(tmp_path / "missing")
    env = {
        "missing": {"TMPDIR": missing},
        "a-file": {"TMPDIR": str(tmp_path / "file")},
        "read-only": {"TMPDIR": str(tmp_path / "read-only")},
        "relative": {"TMPDIR": "temp"},
        "temp-variable": {"TMPDIR": None, "TEMP": str(tmp_path / "temp")},
        "tmp-variable-after-missing-ones": {"TMPDIR": missing, "TEMP": missing, "TMP": str(tmp_path / "tmp")},
    }[case]
    write_script(SHOW_TEMPORARY_DIRECTORY)
    try:
        result = run_profiled(
            [MULTIPLE, "prog.py"], env=env, preexec_fn=permission_bound if case == "read-only" else None
        )
    finally:
        (tmp_path / "read-only").chmod(0o755)
    assert result.returncode == 0, result.stderr
    shown = json.loads(result.stdout)
    assert shown["exists"]
    assert os.path.dirname(shown["ipc"]) == shown["tempfile"]
    assert not os.path.exists(shown["ipc"])


ENDINGS = {
    "normal": "pass",
    "exit-status": "sys.exit(3)",
    "uncaught-exception": "raise ValueError('end')",
    "after-forked-children-ended": """\
        import multiprocessing
        def work(i):
            return i * 2
        if __name__ == "__main__":
            multiprocessing.set_start_method("fork")
            with multiprocessing.Pool(2) as pool:
                pool.map(work, range(4))
            pid = os.fork()
            if pid == 0:
                sys.exit(0)  # runs the exit handlers the child inherited
            os.waitpid(pid, 0)
            print("still there after the children:", os.path.isdir(ipc))
        """,
}


@pytest.mark.parametrize("mode", [[MULTIPLE], []], ids=["multiple-jobs", "single-job"])
@pytest.mark.parametrize("ending", list(ENDINGS))
def test_ipc_directory_is_removed_when_the_parent_ends(write_script, run_profiled, profiled_tmpdir, ending, mode):
    write_script(
        textwrap.dedent(
            """\
            import os, subprocess, sys
            ipc = subprocess.run(["sh", "-c", 'echo "$__KELVORINE_IPC_DIRECTORY"'],
                                 capture_output=True, text=True).stdout.strip()
            print(ipc)
            """
        )
        + textwrap.dedent(ENDINGS[ending])
    )
    result = run_profiled([*mode, "prog.py"])
    assert result.returncode in (0, 1, 3), result.stderr
    ipc = result.stdout.splitlines()[0]
    assert os.path.dirname(ipc) == str(profiled_tmpdir)
    if ending == "after-forked-children-ended":
        assert result.stdout.splitlines()[-1] == "still there after the children: True"
    assert os.listdir(profiled_tmpdir) == []
