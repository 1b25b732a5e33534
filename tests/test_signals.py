"""A profiled program ended by a signal: its report is written, and it ends the way it does plainly.

Each program prints a line starting with "ready" (followed by a process id when the signal is
for another process than the program's first) once it is in the state the signal must find it in;
the test sends the signal then, and reads how the program ended. Plain and profiled runs of the
same program must end alike, and the profiled run must leave a complete report.
"""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import textwrap
import threading

import pytest

from conftest import TIMEOUT_SECONDS, clean_environment, kelvorine_command

MULTIPLE = "--multiple-jobs"

# Allocates enough that the peak has a call stack to show, then waits to be signalled. In
# multiple-jobs mode the program runs its own job (the profiler's package is loaded only under the
# profiler).
PROGRAM = """\
    import os, signal, sys, time
    if "kelvorine" in sys.modules and "--job" in sys.argv:
        from kelvorine.api import _load_module
        _load_module("_kelvorine_jobs").start_job("signalled", "out")
    HANDLER = {HANDLER}

    def allocates():
        return [bytearray(1 << 20) for _ in range(24)]

    if HANDLER:
        def handler(signum, frame):
            print("handled", signal.Signals(signum).name, flush=True)
            sys.exit(3)
        signal.signal(signal.SIGTERM, handler)
    kept = allocates()
    print("dispositions", *(getattr(h, "__name__", h) for h in map(signal.getsignal, (signal.SIGTERM, signal.SIGHUP))))
    print("ready", flush=True)
    time.sleep(TIMEOUT)
    """

# A forked child is signalled: it ends by the signal as plainly, and what it allocated is in the
# parent's report.
FORKED_CHILD = """\
    import multiprocessing, os, time

    def child_allocates():
        return [bytearray(1 << 20) for _ in range(24)]

    def child():
        kept = child_allocates()
        print("ready", os.getpid(), flush=True)
        time.sleep(TIMEOUT)

    if __name__ == "__main__":
        process = multiprocessing.get_context("fork").Process(target=child)
        process.start()
        process.join()
        print("child exit code", process.exitcode)
    """

# The signal ends a wait that no handler restarts: the program goes on to its end meanwhile, and
# must not end before the signal does.
PAUSED = PROGRAM.replace("time.sleep(TIMEOUT)", "signal.pause()")

# A server's clean shutdown: its handler notes the signal, and once done it puts the default action
# back and raises the signal at itself again.
RAISED_AGAIN = """\
    import signal, time

    def allocates():
        return [bytearray(1 << 20) for _ in range(24)]

    kept = allocates()
    caught = []
    previous = signal.signal(signal.SIGTERM, lambda signum, frame: caught.append(signum))
    print("ready", flush=True)
    while not caught:
        time.sleep(0.01)
    signal.signal(signal.SIGTERM, previous)
    print("default put back:", signal.getsignal(signal.SIGTERM) == signal.SIG_DFL, flush=True)
    signal.raise_signal(signal.SIGTERM)
    """


def run_and_signal(command, env, cwd, signum, *, after_signal: str | None = None) -> subprocess.CompletedProcess:
    """Runs `command` until it prints its "ready" line, sends `signum` (to the process named on
    that line, else to the program), writes `after_signal` to its standard input, and returns how
    it ended. A program that never gets ready is killed after the usual time limit."""
    process = subprocess.Popen(
        command,
        env=env,
        cwd=cwd,
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )
    watchdog = threading.Timer(TIMEOUT_SECONDS, lambda: os.killpg(process.pid, signal.SIGKILL))
    watchdog.start()
    try:
        seen = []
        for line in process.stdout:
            if line.startswith("ready"):
                seen.append("ready\n")  # a process id differs from run to run
                words = line.split()
                os.kill(int(words[1]) if len(words) > 1 else process.pid, signum)
                break
            seen.append(line)
        if after_signal is not None:
            process.stdin.write(after_signal)
            process.stdin.flush()
        stdout, stderr = process.communicate(timeout=TIMEOUT_SECONDS)
    finally:
        watchdog.cancel()
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        process.wait()
    return subprocess.CompletedProcess(command, process.returncode, "".join(seen) + stdout, stderr)


@pytest.fixture
def signalled(tmp_path, profiled_tmpdir):
    """signalled(source, signum, options, args) -> (plain, profiled): the program run plainly and
    under `kelvorine run OPTIONS`, each signalled once ready."""

    def run(source, signum, options=(), args=(), after_signal=None, prefix=()):
        script = tmp_path / "prog.py"
        script.write_text(textwrap.dedent(source).replace("TIMEOUT", str(TIMEOUT_SECONDS)))
        env = clean_environment(profiled_tmpdir)
        plain = run_and_signal(
            [*prefix, sys.executable, str(script), *args], env, tmp_path, signum, after_signal=after_signal
        )
        profiled = run_and_signal(
            [*prefix, *kelvorine_command(), "run", *options, str(script), *args],
            env, tmp_path, signum, after_signal=after_signal,
        )
        return plain, profiled

    return run


def assert_complete_report(directory, function):
    index = directory / "index.html"
    assert index.is_file(), f"no report in {directory}"
    assert index.read_text(encoding="utf-8").rstrip().endswith("</html>")
    assert function in (directory / "peak-memory.prof").read_text()


KILLED = "killed"  # the plain run ends by the signal it was sent

# (program, signal, options, program arguments, function that holds the peak, plain exit status)
CASES = {
    "ctrl-c": (PROGRAM, signal.SIGINT, ["-o", "out"], [], "allocates", KILLED),
    "sigterm": (PROGRAM, signal.SIGTERM, ["-o", "out"], [], "allocates", KILLED),
    "sighup": (PROGRAM, signal.SIGHUP, ["-o", "out"], [], "allocates", KILLED),
    "sigterm-during-a-job-of-the-program": (PROGRAM, signal.SIGTERM, [MULTIPLE], ["--job"], "allocates", KILLED),
    "sighup-during-a-job-of-the-program": (PROGRAM, signal.SIGHUP, [MULTIPLE], ["--job"], "allocates", KILLED),
    # The program's own handler stays in charge: it exits with its own status.
    "sigterm-handled-by-the-program": (
        PROGRAM.replace("{HANDLER}", "True"), signal.SIGTERM, ["-o", "out"], [], "allocates", 3),
    "sighup-ends-a-pause": (PAUSED, signal.SIGHUP, ["-o", "out"], [], "allocates", KILLED),
    "sigterm-ends-a-pause-during-a-job-of-the-program": (
        PAUSED, signal.SIGTERM, [MULTIPLE], ["--job"], "allocates", KILLED),
    "sigterm-raised-again-after-a-clean-shutdown": (
        RAISED_AGAIN, signal.SIGTERM, ["-o", "out"], [], "allocates", KILLED),
    # The parent prints how the child ended and exits normally.
    "sigterm-to-a-forked-child": (FORKED_CHILD, signal.SIGTERM, ["-o", "out"], [], "child_allocates", 0),
    # multiprocessing ends a child with os._exit once its function returns: no exit hook waits.
    "sigterm-ends-a-pause-in-a-forked-child": (
        FORKED_CHILD.replace("import multiprocessing, os, time", "import multiprocessing, os, signal, time")
        .replace("time.sleep(TIMEOUT)", "signal.pause()"), signal.SIGTERM, ["-o", "out"], [], "child_allocates", 0),
}


@pytest.mark.parametrize("case", list(CASES))
def test_a_signalled_program_ends_as_plainly_with_its_report(signalled, tmp_path, case):
    source, signum, options, args, function, plain_status = CASES[case]
    plain, profiled = signalled(source.replace("{HANDLER}", "False"), signum, options, args)
    assert plain.returncode == (-signum if plain_status == KILLED else plain_status), plain.stderr
    assert (profiled.returncode, profiled.stdout) == (plain.returncode, plain.stdout), profiled.stderr
    assert "Exception ignored" not in profiled.stderr
    assert_complete_report(tmp_path / "out", function)
    assert profiled.stderr.count("Kelvorine report for job") == 1, profiled.stderr


def test_a_signal_the_program_was_started_ignoring_stays_ignored(signalled, tmp_path):
    # nohup starts the program with SIGHUP ignored; it goes on, and ends when told on its input.
    waits = PROGRAM.replace("{HANDLER}", "False").replace("time.sleep(TIMEOUT)", "sys.stdin.readline()")
    plain, profiled = signalled(waits, signal.SIGHUP, ["-o", "out"], prefix=["nohup"], after_signal="go\n")
    assert plain.returncode == 0, plain.stderr
    assert (profiled.returncode, profiled.stdout) == (plain.returncode, plain.stdout), profiled.stderr
    assert_complete_report(tmp_path / "out", "allocates")


# Replaces the function that tells the user about the report (called while the exit hook waits for
# the report): it says "ready", and once the test has sent its signal and written a line, waits
# until that signal has reached the process before it lets the report end.
INTERRUPTED_AT_EXIT = """\
    import os, signal, sys
    import kelvorine.api

    def allocates():
        return [bytearray(1 << 20) for _ in range(24)]

    original = kelvorine.api._log_result

    def pending_signals():
        with open("/proc/self/status") as status:
            fields = dict(line.split(":", 1) for line in status)
        return int(fields["ShdPnd"], 16) | int(fields["SigPnd"], 16)

    def log_result(*values):
        print("ready", flush=True)
        sys.stdin.readline()
        while pending_signals() >> (signal.SIGINT - 1) & 1:
            pass
        original(*values)

    kelvorine.api._log_result = log_result
    kept = allocates()
    print("program done", flush=True)
    """


def test_ctrl_c_while_the_report_is_written_at_exit_completes_it_quietly(signalled, tmp_path):
    # Without the profiler the program is over before anything could interrupt it: only the
    # profiled run gets the signal. The report is complete, no traceback is printed, and the
    # process ends by SIGINT, as a program interrupted by Ctrl-C does.
    script = tmp_path / "prog.py"
    script.write_text(textwrap.dedent(INTERRUPTED_AT_EXIT))
    profiled = run_and_signal(
        [*kelvorine_command(), "run", "-o", "out", str(script)],
        clean_environment(tmp_path),
        tmp_path,
        signal.SIGINT,
        after_signal="go\n",
    )
    assert profiled.returncode == -signal.SIGINT, profiled.stderr
    assert profiled.stdout == "program done\nready\n"
    assert "Traceback" not in profiled.stderr and "Exception ignored" not in profiled.stderr, profiled.stderr
    assert "Kelvorine report for job" in profiled.stderr
    assert_complete_report(tmp_path / "out", "allocates")
