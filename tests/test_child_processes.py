"""Child processes under real profiled runs: forked children (os.fork, multiprocessing "fork"
workers, a fork inside a fork) report their allocations to the root parent's tracker over the IPC
socket; a fork made by native code resets nothing; a child without its parent goes on quietly.

Every script reaps its own children, and `run_process` kills the run's whole process group when it
ends, so nothing outlives a test. Start methods are always set explicitly.
"""

from __future__ import annotations

import json
import re
import textwrap

import pytest

from conftest import TRACKED_MEMORY

MiB = 1 << 20

PRELUDE = TRACKED_MEMORY + """
import json, os, sys, time

def wait_until(condition, seconds=10.0):
    deadline = time.monotonic() + seconds
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.01)

libc = ctypes.CDLL(None, use_errno=True)
libc.malloc.argtypes, libc.malloc.restype = [ctypes.c_size_t], ctypes.c_void_p
libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
libc.mmap.restype = ctypes.c_void_p

def child_allocates():
    libc.mmap(None, 48 * MiB, 3, 0x22, -1, 0)   # an anonymous mapping: reported exactly
    libc.malloc(32 * MiB)                        # heap: reported by sampling

# A child keeps its memory until the parent has measured it: the parent then creates this file
# (in the run's working directory, which every child shares).
RELEASED = os.path.abspath("released")

def wait_for_release():
    wait_until(lambda: os.path.exists(RELEASED), seconds=60)

def release():
    open(RELEASED, "w").close()
"""


@pytest.fixture
def profiled_json(run_json):
    """profiled_json(body) -> (the JSON printed last, the run's standard error)."""

    def run(body: str):
        measured, result = run_json(PRELUDE + textwrap.dedent(body))
        return measured, result.stderr

    return run


FORKED_CHILDREN = {
    "os.fork": """
        def start():
            pid = os.fork()
            if pid == 0:
                child_allocates()
                wait_for_release()
                os._exit(0)
            return lambda: os.waitpid(pid, 0)
    """,
    "fork inside a fork": """
        def start():
            pid = os.fork()
            if pid == 0:
                grandchild = os.fork()
                if grandchild == 0:
                    child_allocates()
                    wait_for_release()
                    os._exit(0)
                os.waitpid(grandchild, 0)
                os._exit(0)
            return lambda: os.waitpid(pid, 0)
    """,
    "os.fork, exit at once": """
        # The child's memory leaves the totals when it ends, which may come before this process
        # looks: the peak keeps it.
        FIGURE = 1
        def start():
            pid = os.fork()
            if pid == 0:
                child_allocates()
                sys.exit(0)     # the exit hook lets the queue drain before the process ends
            return lambda: os.waitpid(pid, 0)
    """,
    "multiprocessing fork worker": """
        import multiprocessing
        def work(_):
            child_allocates()
            wait_for_release()
        def start():
            context = multiprocessing.get_context("fork")
            process = context.Process(target=work, args=(0,))
            process.start()
            return process.join
    """,
}


# Starts the child (each case's start()), waits until its 80 MiB show in this process's tracker,
# within sampling error (in the current total, or where a case sets FIGURE = 1, in the peak), and prints the tracker's
# figures before and then.
MEASURE_CHILD = """
if __name__ == "__main__":
    figure = globals().get("FIGURE", 0)
    before = tracked()[figure]
    join = start()
    # 48 MiB exactly from the mapping, 32 MiB within sampling error from the heap.
    wait_until(lambda: tracked()[figure] >= before + 78 * MiB, seconds=30)
    during = tracked()
    release()
    join()
    print(json.dumps({"before": before, "current": during[figure], "peak": during[1]}))
"""


def assert_child_memory_reached_the_parent(measured, stderr):
    grown = measured["current"] - measured["before"]
    # 48 MiB exactly from the mapping, 32 MiB within sampling error from the heap.
    assert grown >= 80 * MiB - 2 * MiB, (measured, stderr)
    assert measured["peak"] >= measured["current"]
    assert "=Kelvorine=" not in stderr and "=kelvorine=" not in stderr, stderr


@pytest.mark.parametrize("kind", FORKED_CHILDREN)
def test_forked_child_allocations_reach_the_parent(profiled_json, kind):
    measured, stderr = profiled_json(textwrap.dedent(FORKED_CHILDREN[kind]) + MEASURE_CHILD)
    assert_child_memory_reached_the_parent(measured, stderr)


def test_pool_workers_memory_is_in_the_parents_peak(profiled_json):
    measured, stderr = profiled_json("""
        import multiprocessing
        def work(n):
            data = bytes(24 * MiB)      # calloc in the worker
            wait_for_release()          # both workers hold their block at once
            return len(data)
        if __name__ == "__main__":
            multiprocessing.set_start_method("fork")
            before = tracked()[1]
            with multiprocessing.Pool(2) as pool:
                running = pool.map_async(work, range(2), chunksize=1)
                wait_until(lambda: tracked()[1] >= before + 2 * 24 * MiB - 4 * MiB, seconds=30)
                release()
                sizes = running.get()
            print(json.dumps({"sizes": sizes, "before": before, "peak": tracked()[1]}))
    """)
    assert measured["sizes"] == [24 * MiB] * 2
    assert measured["peak"] - measured["before"] >= 2 * 24 * MiB - 4 * MiB, measured
    assert "=Kelvorine=" not in stderr


# How a forked child that holds memory ends; the parent waits for its end (reaps it) afterwards.
CHILD_ENDS = {
    "exit": "sys.exit(0)  # the exit hook passes on what is queued; the memory is still held",
    "os._exit": "os._exit(0)",
    "SIGKILL": "os.read(go, 1)  # killed by the parent while it waits",
    "crash": "resource.setrlimit(resource.RLIMIT_CORE, (0, 0)); ctypes.string_at(0)",
    "its own forked child outlives it": "os.fork() or os.read(go, 1); os._exit(0)",
}

CHILD_HOLDS_THEN_ENDS = """
import resource, signal
HELD = []

def child_holds():
    HELD.append(bytearray(200 * MiB))

def parent_allocates():
    HELD.append(bytearray(50 * MiB))

if __name__ == "__main__":
    held_r, held_w = os.pipe()
    go, go_w = os.pipe()
    before = tracked()[0]
    pid = os.fork()
    if pid == 0:
        child_holds()
        os.write(held_w, b"1")
        END
    os.read(held_r, 1)
    wait_until(lambda: tracked()[0] >= before + 190 * MiB)   # the child's memory reached the parent
    if KIND == "SIGKILL":
        os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    wait_until(lambda: tracked()[0] < before + 100 * MiB)    # its end reached the parent
    parent_allocates()
    os.write(go_w, b"1")                                     # a grandchild still waiting may end
"""


@pytest.mark.parametrize("kind", CHILD_ENDS)
def test_ended_childs_memory_leaves_the_totals(write_script, run_profiled, tmp_path, kind):
    # The child holds 200 MiB and ends; then the parent holds 50 MiB. The whole run never held
    # more than the child's 200 MiB (and the parent's small own), and that moment is the peak,
    # whatever way the child ended.
    body = CHILD_HOLDS_THEN_ENDS.replace("KIND", repr(kind)).replace("END", CHILD_ENDS[kind])
    script = write_script(PRELUDE + body, "child_ends.py")
    result = run_profiled(["-o", tmp_path / "out", script])
    assert result.returncode == 0, result.stderr
    lines = (tmp_path / "out" / "peak-memory.prof").read_text().splitlines()
    at_peak = {line: int(line.rsplit(" ", 1)[1]) for line in lines}
    child = sum(size for line, size in at_peak.items() if "(child_holds)" in line)
    assert 200 * MiB - 2 * MiB <= child <= 200 * MiB + 2 * MiB, at_peak
    assert not any("(parent_allocates)" in line for line in at_peak), at_peak
    assert sum(at_peak.values()) < 200 * MiB + 16 * MiB, at_peak
    assert "=Kelvorine=" not in result.stderr, result.stderr


def test_native_fork_resets_nothing_and_reports_nothing(profiled_json):
    # libc's fork called directly runs no interpreter fork hook: the child is left as it is (it only
    # maps memory and leaves at once, as a child about to exec would) and none of it is reported.
    measured, stderr = profiled_json("""
        libc.fork.restype = ctypes.c_int
        before = tracked()[0]
        pid = libc.fork()
        if pid == 0:
            libc.mmap(None, 48 * MiB, 3, 0x22, -1, 0)
            os._exit(7)
        _, status = os.waitpid(pid, 0)
        time.sleep(0.3)
        print(json.dumps({"status": os.waitstatus_to_exitcode(status), "grown": tracked()[0] - before}))
    """)
    assert measured == {"status": 7, "grown": 0}
    assert stderr == ""


def test_child_without_a_socket_says_so_and_exits_promptly(profiled_json):
    measured, stderr = profiled_json("""
        libc.getenv.argtypes, libc.getenv.restype = [ctypes.c_char_p], ctypes.c_char_p
        directory = libc.getenv(b"__KELVORINE_IPC_DIRECTORY").decode()   # set natively, after os.environ
        os.unlink(os.path.join(directory, "memory.sock"))
        pid = os.fork()
        if pid == 0:
            child_allocates()
            sys.exit(0)         # runs the exit hook, which must not wait for a thread that ended
        start = time.monotonic()
        os.waitpid(pid, 0)
        print(json.dumps({"seconds": time.monotonic() - start}))
    """)
    assert stderr.count("=Kelvorine= Error in subprocess IPC: No such file or directory\n") == 1, stderr
    assert measured["seconds"] < 60


def test_child_whose_parent_has_gone_ends_quietly(write_script, run_profiled, tmp_path):
    # The parent exits first; its orphaned child then allocates, fails to send (the parent has
    # gone), and exits with nothing on standard error.
    marker = tmp_path / "child-done"
    script = write_script(PRELUDE + textwrap.dedent(f"""
        parent = os.getpid()
        pid = os.fork()
        if pid == 0:
            wait_until(lambda: os.getppid() != parent)
            child_allocates()
            time.sleep(0.2)
            child_allocates()
            open({str(marker)!r}, "w").write("done")
            sys.exit(0)
        os._exit(0)
    """), "orphan.py")
    # The orphan keeps the run's output pipes open, so the run ends only after it has.
    result = run_profiled(["--multiple-jobs", script])
    assert result.returncode == 0, result.stderr
    assert marker.read_text() == "done"
    assert "=Kelvorine=" not in result.stderr


def test_fork_modules_have_their_functions():
    from kelvorine.api import _load_module

    fork = _load_module("_kelvorine_fork")
    child_ipc = _load_module("_kelvorine_child_ipc")
    assert fork.__doc__ == "Define a new Python module."
    assert fork.before_fork_without_execve.__doc__ == "Prepare for fork()-without-execve()."
    assert child_ipc.__doc__ == "Define a new Python module."
    assert child_ipc.clear_child_ipc_queue.__doc__ == (
        "Try to clear out the child's IPC queue to be sent to parent; to be run at\nchild process shutdown."
    )


def test_exit_hook_in_a_parent_stops_tracking_without_waiting(profiled_json):
    measured, stderr = profiled_json("""
        from kelvorine.api import _load_module
        child_ipc = _load_module("_kelvorine_child_ipc")
        tracked()
        start = time.monotonic()
        assert child_ipc.clear_child_ipc_queue() is None
        assert child_ipc.clear_child_ipc_queue() is None
        seconds = time.monotonic() - start
        running = tracking_status() == 0
        print(json.dumps({"running": running, "seconds": seconds}))
    """)
    assert measured["running"] is False
    assert measured["seconds"] < 0.5
    assert "=Kelvorine=" not in stderr


# --- Programs started by a profiled process ----------------------------------------------------
# A Python program that a profiled process starts initialises as a child of the same run; every
# other program runs exactly as it would without the profiler.

CHILD_SCRIPT = PRELUDE + """
child_allocates()
wait_for_release()
"""

STARTED_CHILDREN = {
    "subprocess": """
        def start():
            process = subprocess.Popen([sys.executable, "child.py"])
            return process.wait
    """,
    "subprocess with the program on standard input": """
        def start():
            process = subprocess.Popen([sys.executable, "-"], stdin=subprocess.PIPE)
            process.stdin.write(open("child.py", "rb").read())
            process.stdin.close()
            return process.wait
    """,
    "python started by a started python": """
        def start():
            code = "import subprocess, sys; subprocess.run([sys.executable, 'child.py'], check=True)"
            process = subprocess.Popen([sys.executable, "-c", code])
            return process.wait
    """,
    "fork of a started python that emptied its environment": """
        def start():
            # The run's variables are in a started program's environment; a test suite that empties
            # it (putting back what it saved later) must not make its forks lose the run.
            code = ("import os, runpy\\n"
                    "os.environ.clear()\\n"
                    "pid = os.fork()\\n"
                    "if pid == 0:\\n"
                    "    runpy.run_path('child.py')\\n"
                    "    os._exit(0)\\n"
                    "os.waitpid(pid, 0)\\n")
            process = subprocess.Popen([sys.executable, "-c", code])
            return process.wait
    """,
    "kelvorine run inside the run": """
        def start():
            process = subprocess.Popen([sys.executable, "-m", "kelvorine", "run", "child.py"])
            return process.wait
    """,
    **{
        f"multiprocessing {method} worker": """
        import multiprocessing, multiprocessing.forkserver, multiprocessing.resource_tracker
        def work(_):
            child_allocates()
            wait_for_release()
        def start():
            process = multiprocessing.get_context(METHOD).Process(target=work, args=(0,))
            process.start()
            def join():
                process.join()
                # The helper processes are profiled programs too: they end (so have started, and
                # connected) before this process does.
                multiprocessing.forkserver._forkserver._stop()
                multiprocessing.resource_tracker._resource_tracker._stop()
            return join
        """.replace("METHOD", repr(method))
        for method in ("spawn", "forkserver")
    },
}


@pytest.mark.parametrize("kind", STARTED_CHILDREN)
def test_started_python_program_allocations_reach_the_parent(profiled_json, write_script, kind):
    write_script(CHILD_SCRIPT, "child.py")
    measured, stderr = profiled_json("import subprocess\n" + textwrap.dedent(STARTED_CHILDREN[kind]) + MEASURE_CHILD)
    assert_child_memory_reached_the_parent(measured, stderr)


SHOW_ITSELF = """\
import json, os, sys
if len(sys.argv) > 2 and sys.argv[1] == "--fd":
    os.write(int(sys.argv[2]), b"through the descriptor")
print(json.dumps({
    "argv": sys.argv, "orig_argv": sys.orig_argv[1:], "path": sys.path, "pid": os.getpid(),
    "flags": [sys.flags.optimize, sys.flags.isolated, sys.flags.no_site, sys.stdout.write_through],
    "stdin": sys.stdin.read() if sys.argv[0] == "-c" else None,
    "profiled": "_kelvorine" in open("/proc/self/maps").read(),
}))
sys.exit(int(os.environ.get("EXIT_STATUS", "0")))
"""

# How a profiled program starts a Python program: (arguments after the interpreter, standard
# input, whether the started program is profiled).
STARTS = {
    "command": (["-c", SHOW_ITSELF, "a", "-b"], "", True),
    "command reading its standard input": (["-c", SHOW_ITSELF], "the input\n", True),
    "program on standard input": (["-", "a"], SHOW_ITSELF, True),
    "script": (["show.py", "x"], None, True),
    "module": (["-m", "show", "y"], None, True),
    "interpreter options": (["-u", "-O", "show.py"], None, True),
    "passed descriptor": (["show.py", "--fd", "{fd}"], None, True),
    "exit status": (["show.py"], None, True),
    "no site (-S)": (["-S", "show.py"], None, False),
    "isolated (-I)": (["-I", "show.py"], None, False),
}

STARTER = """\
import json, os, subprocess, sys
args, stdin = json.loads(sys.argv[1]), json.loads(sys.argv[2])
read_end, write_end = os.pipe()
args = [arg.replace("{fd}", str(write_end)) for arg in args]
if "exit" in sys.argv[3]:
    os.environ["EXIT_STATUS"] = "3"
process = subprocess.Popen([sys.executable, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, pass_fds=[write_end])
out, err = process.communicate(stdin.encode() if stdin is not None else None)
os.close(write_end)
shown = json.loads(out) if out else {}
for name in ("argv", "orig_argv"):  # the descriptor's number is the starter's, not the program's
    shown[name] = ["{fd}" if arg == str(write_end) else arg for arg in shown.get(name, [])]
print(json.dumps({
    "status": process.returncode, "stderr": err.decode(), "shown": shown,
    "same_pid": shown.pop("pid", None) == process.pid, "through_fd": os.read(read_end, 100).decode(),
}))
"""


@pytest.mark.parametrize("case", STARTS)
def test_started_python_program_runs_as_without_the_profiler(write_script, run_plain, run_profiled, case):
    args, stdin, profiled = STARTS[case]
    write_script(SHOW_ITSELF, "show.py")
    starter = write_script(STARTER, "starter.py")
    command = [starter, json.dumps(args), json.dumps(stdin), case]
    plain, under_profiler = run_plain(command), run_profiled(["--multiple-jobs", *command])
    assert plain.returncode == 0 and under_profiler.returncode == 0, (plain.stderr, under_profiler.stderr)
    assert under_profiler.stderr == ""
    seen_plain, seen = json.loads(plain.stdout), json.loads(under_profiler.stdout)
    assert seen_plain["shown"].pop("profiled") is False
    assert seen["shown"].pop("profiled") is profiled
    assert seen == seen_plain
    assert seen["same_pid"] and seen["stderr"] == ""
    assert seen["status"] == (3 if case == "exit status" else 0)


# Programs that are not Python: what they are given, and whether the library is in them.
def test_other_programs_run_as_without_the_profiler(profiled_json):
    measured, stderr = profiled_json("""
        import subprocess
        def run(*command):
            return subprocess.run(command, capture_output=True, text=True)
        true, env, maps = run("true"), run("env"), run("cat", "/proc/self/maps")
        print(json.dumps({
            "statuses": [true.returncode, env.returncode, maps.returncode],
            "stderr": true.stderr + env.stderr + maps.stderr,
            "variables": sorted(line.split("=", 1)[0] for line in env.stdout.splitlines()
                                if line.startswith(("LD_PRELOAD=", "__KELVORINE_START="))),
            "library_loaded": "_kelvorine" in maps.stdout,
        }))
    """)
    assert measured == {"statuses": [0, 0, 0], "stderr": "", "variables": [], "library_loaded": False}
    assert stderr == ""


NO_SOCKET_LINE = "=Kelvorine= Error in subprocess IPC: No such file or directory\n"


def test_started_program_whose_socket_has_gone_runs_on(write_script, run_profiled):
    # The run's socket removed under a profiled parent: the started program runs to its end, with
    # one line saying why it is not reported.
    write_script(SHOW_ITSELF, "show.py")
    starter = write_script(PRELUDE + textwrap.dedent("""
        import subprocess
        libc.getenv.argtypes, libc.getenv.restype = [ctypes.c_char_p], ctypes.c_char_p
        os.unlink(os.path.join(libc.getenv(b"__KELVORINE_IPC_DIRECTORY").decode(), "memory.sock"))
        child = subprocess.run([sys.executable, "show.py"], capture_output=True, text=True)
        sys.stderr.write(child.stderr)
        print(json.dumps({"status": child.returncode, "shown": json.loads(child.stdout)}))
    """), "starter.py")
    result = run_profiled(["--multiple-jobs", starter])
    assert result.returncode == 0 and result.stderr == NO_SOCKET_LINE, result.stderr
    assert json.loads(result.stdout)["status"] == 0
    assert json.loads(result.stdout)["shown"]["profiled"] is True


SHOW_START = """import ctypes, json, os
libc = ctypes.CDLL(None)
libc.getenv.restype = ctypes.c_char_p
initial = open("/proc/self/environ", "rb").read().split(b"\\0")
print(json.dumps({
    "started_again": b"__KELVORINE_START=child" in initial,
    "profiled": "_kelvorine" in open("/proc/self/maps").read(),
    "preload": [(libc.getenv(b"LD_PRELOAD") or b"").decode(), os.environ.get("LD_PRELOAD", ""),
                os.environ.get("__KELVORINE_START")],
}))
"""


@pytest.mark.parametrize("preloaded", [False, True], ids=["started-again", "library-preloaded-already"])
def test_started_program_of_a_run_that_has_gone_starts_once_and_runs_on(write_script, run_plain, tmp_path, preloaded):
    # The run's directory does not exist (any more). A program that finds the library in front
    # already (preloaded by the user, here after another library) initialises without starting
    # again; the user's other preloads stay.
    from kelvorine._library import library_path

    write_script(SHOW_START, "show.py")
    env = {"__KELVORINE_IPC_DIRECTORY": str(tmp_path / "no-such-run")}
    if preloaded:
        env["LD_PRELOAD"] = f"libm.so.6 {library_path()}"
    result = run_plain(["show.py"], env=env)
    # The run has gone, as it does by design when its root exits first: nothing to say.
    assert result.returncode == 0 and result.stderr == "", result.stderr
    user_preload = "libm.so.6" if preloaded else ""
    assert json.loads(result.stdout) == {
        "started_again": not preloaded, "profiled": True, "preload": [user_preload, user_preload, None]
    }


MAPPINGS_IN_A_LOOP = PRELUDE + """
libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
for _ in range(300_000):
    libc.munmap(libc.mmap(None, 4096, 3, 0x22, -1, 0), 4096)
print("done")
"""


@pytest.mark.parametrize("parent", ["never reads", "connect never completes"])
def test_child_whose_parent_takes_nothing_drops_past_its_queue_limit(write_script, run_plain, tmp_path, parent):
    # The "parent" is this test: a listening socket in a run's directory that never accepts, so
    # the child's connection waits in its backlog (sends fill the buffer, then block), or finds the
    # backlog full (connect waits).
    import socket

    directory = tmp_path / "run"
    directory.mkdir()
    path = str(directory / "memory.sock")
    listener = socket.socket(socket.AF_UNIX)
    waiting = []
    try:
        listener.bind(path)
        listener.listen(1)
        if parent == "connect never completes":
            # A full backlog: the child's connect waits for as long as the child runs.
            for _ in range(3):
                filler = socket.socket(socket.AF_UNIX)
                filler.setblocking(False)
                try:
                    filler.connect(path)
                except BlockingIOError:
                    pass
                waiting.append(filler)
        write_script(MAPPINGS_IN_A_LOOP, "mappings.py")
        result = run_plain(["mappings.py"], env={"__KELVORINE_IPC_DIRECTORY": str(directory)})
    finally:
        for connection in [listener, *waiting]:
            connection.close()
    assert result.returncode == 0 and result.stdout == "done\n", result.stderr
    warning, count = result.stderr.splitlines()
    assert warning.startswith("=Kelvorine= The parent process is not taking this process's tracking commands")
    dropped = re.fullmatch(r"=Kelvorine= (\d+) tracking commands of this process were dropped: .*", count)
    assert dropped and int(dropped.group(1)) > 0, count


def test_profiler_descriptors_stay_out_of_the_programs_way(write_script, run_plain, run_profiled):
    # The program closes its standard input while a started child connects to the run: the
    # connection must not take descriptor 0 (the program would later give that number a meaning of
    # its own), nor any low number the program may close a second time by mistake; and a program
    # started with close_fds=False inherits nothing of the profiler.
    write_script(CHILD_SCRIPT, "child.py")
    write_script(PRELUDE + textwrap.dedent("""
        import subprocess
        profiled = b"__KELVORINE_START=" in open("/proc/self/environ", "rb").read()
        os.close(0)
        child = subprocess.Popen([sys.executable, "child.py"])
        if profiled:
            wait_until(lambda: tracked()[0] >= 48 * MiB)   # connected, and forwarding
        try:
            os.fstat(0)
            zero_open = True
        except OSError:
            zero_open = False
        def is_socket(fd):
            try:
                return os.readlink(f"/proc/self/fd/{fd}").startswith("socket:")
            except OSError:  # the listing's own descriptor, closed by now
                return False
        sockets = [int(fd) for fd in os.listdir("/proc/self/fd") if is_socket(fd)]
        listing = subprocess.run(["ls", "/proc/self/fd"], close_fds=False, stdin=subprocess.DEVNULL,
                                 capture_output=True, text=True).stdout.split()
        release()
        child.wait()
        print(json.dumps({"zero_open": zero_open, "inherited": listing, "profiled": profiled,
                          "low_sockets": [fd for fd in sockets if fd < 100]}))
    """), "closes_stdin.py")
    plain, profiled = run_plain(["closes_stdin.py"]), run_profiled(["--multiple-jobs", "closes_stdin.py"])
    assert plain.returncode == 0 and profiled.returncode == 0, (plain.stderr, profiled.stderr)
    assert profiled.stderr == ""
    seen_plain, seen = json.loads(plain.stdout), json.loads(profiled.stdout)
    assert (seen_plain.pop("profiled"), seen.pop("profiled")) == (False, True)
    assert seen == seen_plain
    assert seen["zero_open"] is False


LOW_DESCRIPTORS = """
import json, os, resource, subprocess, sys

soft = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
FLOOR = 512 if soft == resource.RLIM_INFINITY else max(3, min(512, soft // 2))  # the profiler's own

def is_open(fd):
    try:
        os.fstat(fd)
        return True
    except OSError:  # the listing's own descriptor, closed by now
        return False

def show(process):
    low = sorted(fd for fd in map(int, os.listdir("/proc/self/fd")) if fd < FLOOR and is_open(fd))
    fresh = os.open(os.devnull, os.O_RDONLY)
    os.close(fresh)
    print(json.dumps([process, {"low": low, "fresh": fresh}]), flush=True)

if sys.argv[1:] == ["started"]:
    show("started child")
    sys.exit()
show("root")
pid = os.fork()
if pid == 0:
    show("forked child")
    os._exit(0)
os.waitpid(pid, 0)
subprocess.run([sys.executable, __file__, "started"], check=True)
"""


def test_the_program_allocates_the_descriptor_numbers_it_would_plainly(write_script, run_plain, run_profiled):
    # Whatever the profiler keeps open (the connections between the run's processes, its event
    # loop's descriptors) lies above the numbers the program allocates from: in the root, a forked
    # child and a started child alike, the program sees the same low descriptors as plainly and
    # its next open gets the same number.
    write_script(LOW_DESCRIPTORS, "low.py")
    plain, profiled = run_plain(["low.py"]), run_profiled(["--no-report", "low.py"])
    assert plain.returncode == 0 and profiled.returncode == 0, (plain.stderr, profiled.stderr)
    seen_plain = dict(json.loads(line) for line in plain.stdout.splitlines())
    seen = dict(json.loads(line) for line in profiled.stdout.splitlines())
    assert list(seen_plain) == ["root", "forked child", "started child"]
    assert seen == seen_plain


TIMELINE_SPINNERS = """
import os, subprocess, sys, time

def spin(seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        pass

def forked_child_spins():
    spin(1.0)

def parent_spins():
    spin(1.0)

pid = os.fork()
if pid == 0:
    forked_child_spins()
    os._exit(0)
started = subprocess.Popen([sys.executable, "-c",
    "import time\\ndef started_child_spins():\\n    end = time.monotonic() + 1.0\\n"
    "    while time.monotonic() < end: pass\\nstarted_child_spins()"])
parent_spins()
os.waitpid(pid, 0)
started.wait()
"""


def test_childrens_threads_have_timelines_in_the_parents_report(run_profiled, write_script, tmp_path):
    result = run_profiled(["-o", str(tmp_path / "out"), write_script(TIMELINE_SPINNERS)])
    assert result.returncode == 0, result.stderr
    out = tmp_path / "out"
    names = ("forked_child_spins", "started_child_spins", "parent_spins")
    profile = (out / "performance.prof").read_text()
    assert all(name in profile for name in names), profile
    timelines = list(dict.fromkeys(re.findall(r'performance/thread-[^"]*\.svg', (out / "index.html").read_text())))
    owners = {}
    for position, timeline in enumerate(timelines):
        text = (out / timeline).read_text(encoding="utf-8")
        for name in names:
            if name in text:
                owners.setdefault(name, position)
    # Each process's thread has a timeline of its own (the order follows first appearance).
    assert set(owners) == set(names), (timelines, owners)
    assert len(set(owners.values())) == 3, owners


# Forked children whose one thread spins on the CPU for a while.
SPINNING_CHILDREN = {
    "os.fork": """
        pid = os.fork()
        if pid == 0:
            child_spins(1.5)
            os._exit(0)
        os.waitpid(pid, 0)
    """,
    "os.fork on a thread": """
        def fork_and_wait():
            pid = os.fork()
            if pid == 0:
                child_spins(1.5)
                os._exit(0)
            os.waitpid(pid, 0)
        thread = threading.Thread(target=fork_and_wait)
        thread.start()
        thread.join()
    """,
    "multiprocessing fork pool": """
        with multiprocessing.get_context("fork").Pool(2) as pool:
            pool.map(child_spins, [1.5, 1.5], chunksize=1)
    """,
}


@pytest.mark.parametrize("kind", SPINNING_CHILDREN)
def test_forked_childs_spinning_thread_is_sampled_on_the_cpu(write_script, run_profiled, tmp_path, kind):
    script = write_script("import multiprocessing, os, threading, time\n" + textwrap.dedent("""
        def child_spins(seconds):
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                pass

        if __name__ == "__main__":
    """) + textwrap.indent(textwrap.dedent(SPINNING_CHILDREN[kind]), "    "))
    result = run_profiled(["-o", tmp_path / "out", script])
    assert result.returncode == 0, result.stderr
    statuses = {}
    for line in (tmp_path / "out" / "performance.prof").read_text().splitlines():
        stack, count = line.rsplit(" ", 1)
        *frames, status = stack.split(";")
        if any("(child_spins)" in frame for frame in frames):
            statuses[status] = statuses.get(status, 0) + int(count)
    # A thread that never sleeps is running, or waiting for a CPU: the kernel's "R" either way.
    assert "? Other ?" not in statuses, statuses
    assert statuses.get("➤ CPU ➤", 0) > sum(statuses.values()) / 2, statuses
