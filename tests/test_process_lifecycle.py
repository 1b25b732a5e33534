"""The life of a profiled process beyond a plain start and exit: a subinterpreter, a second
initialisation through the API, an exec from the run's root or from a child, and children that
outlive the root. Each program runs under `kelvorine run -o out`; what it prints, its exit status,
the profiler's lines and the reports it leaves are checked as a whole.
"""

from __future__ import annotations

import os
import sys
import textwrap
from pathlib import Path

import pytest

from conftest import ipc_directories, without_profiler_lines

SUMMARY_HEAD = "=kelvorine= Kelvorine report for job unknown\n"

# name -> (program, its standard output, the directories below out/ that hold a report).
CASES = {
    "subinterpreter": (
        """
        import _xxsubinterpreters as interpreters
        x = interpreters.create()
        interpreters.run_string(x, "print(1)")
        interpreters.destroy(x)
        print("done")
        """,
        "1\ndone\n",
        ["."],
    ),
    "subinterpreters on threads": (
        """
        import _xxsubinterpreters as interpreters, threading
        def work():
            x = interpreters.create()
            interpreters.run_string(x, "a = [bytearray(1 << 20) for _ in range(20)]")
            interpreters.destroy(x)
        threads = [threading.Thread(target=work) for _ in range(3)]
        [thread.start() for thread in threads]
        b = [bytearray(1 << 20) for _ in range(20)]
        [thread.join() for thread in threads]
        print("done")
        """,
        "done\n",
        ["."],
    ),
    "api.initialize again": (
        """
        from kelvorine import api
        api.initialize()
        api.initialize("ParentProcessMultipleJobs")
        print("ok")
        """,
        "ok\n",
        ["."],
    ),
    "root execs Python": (
        """
        import os, sys
        if sys.argv[1:] != ["again"]:
            print("first", flush=True)
            os.execv(sys.executable, [sys.executable, __file__, "again"])
        import ctypes
        libc = ctypes.CDLL(None)
        libc.getenv.restype = ctypes.c_char_p
        print("second", "_kelvorine" in open("/proc/self/maps").read(),
              libc.getenv(b"__KELVORINE_IPC_DIRECTORY") is not None, os.environ.get("KELVORINE_MODE"))
        """,
        "first\nsecond True True None\n",
        [".", "exec-1"],
    ),
    "root execs Python twice, through PATH and #!": (
        """
        import os, sys
        if len(sys.argv) < 3:
            print("image", len(sys.argv), flush=True)
            os.execvp("prog.py", ["prog.py", *sys.argv[1:], "x"])
        print("last image", flush=True)
        """,
        "image 1\nimage 2\nlast image\n",
        [".", "exec-1", "exec-1/exec-1"],
    ),
    "root execs another program": (
        """
        import os
        print("first", flush=True)
        os.environ["KEPT"] = "1"
        os.execv("/usr/bin/env", ["env"])
        """,
        None,  # env's listing, checked below
        ["."],
    ),
    "root execs another program with an environment": (
        """
        import os
        print("first", flush=True)
        os.execve("/usr/bin/env", ["env"], dict(os.environ, KEPT="1"))
        """,
        None,
        ["."],
    ),
    "root's exec fails": (
        """
        import os, sys
        for program in ("no-such-program", "not-a-program.txt"):
            try:
                os.execvp(program, [program])
            except OSError as error:
                print(type(error).__name__)
        # Refused before any exec: the run goes on (a fork reports to it).
        python = [sys.executable, "-c", "pass"]
        for argv, env in ((python, {"A=B": "1"}), (python, {"A": "a\\0b"}), ([], {}), ([""], {}),
                          ([sys.executable, 1], {}), (python, None)):
            try:
                os.execve(sys.executable, argv, env)
            except (TypeError, ValueError) as error:
                print(type(error).__name__)
        pid = os.fork()
        if pid == 0:
            bytearray(8 << 20)
            os._exit(0)
        os.waitpid(pid, 0)
        """,
        "FileNotFoundError\nOSError\n" + "ValueError\n" * 4 + "TypeError\n" * 2,
        ["."],
    ),
    "child execs Python": (
        """
        import os, sys
        if sys.argv[1:] == ["child"]:
            print("child", "_kelvorine" in open("/proc/self/maps").read(), os.environ["KELVORINE_MODE"])
            sys.exit(0)
        pid = os.fork()
        if pid == 0:
            os.execv(sys.executable, [sys.executable, __file__, "child"])
        os.waitpid(pid, 0)
        print("parent")
        """,
        "child True process\nparent\n",
        ["."],
    ),
    "children outlive the root": (
        """
        import os, subprocess, sys
        read_end, write_end = os.pipe()
        if os.fork() == 0:
            os.close(write_end)
            os.read(read_end, 1)  # end of file: the root has exited
            subprocess.run([sys.executable, "-c", "print('started after the root')"])
            bytearray(64 << 20)
            os._exit(0)
        print("root exits")
        """,
        "root exits\nstarted after the root\n",
        ["."],
    ),
}


@pytest.mark.parametrize("name", CASES)
def test_process_life_ends_with_every_report_and_nothing_else(
    write_script, run_profiled, profiled_tmpdir, tmp_path, name
):
    program, stdout, reports = CASES[name]
    script = write_script(f"#!{sys.executable}\n" + textwrap.dedent(program))
    script.chmod(0o755)
    not_a_program = tmp_path / "not-a-program.txt"  # executable, but in no format the kernel runs
    not_a_program.write_text("text\n")
    not_a_program.chmod(0o755)
    out = tmp_path / "out"
    result = run_profiled(["-o", out, script], env={"PATH": f"{tmp_path}:{os.environ['PATH']}"})

    assert result.returncode == 0, result.stderr
    if stdout is None:
        # A program that is not Python gets the environment it would get without the profiler.
        assert result.stdout.startswith("first\n") and "KEPT=1\n" in result.stdout, result.stdout
        assert "KELVORINE" not in result.stdout and "LD_PRELOAD" not in result.stdout, result.stdout
    else:
        assert result.stdout == stdout
    assert without_profiler_lines(result.stderr) == "", result.stderr
    found = sorted(str(index.parent.relative_to(out)) for index in out.rglob("index.html"))
    assert found == reports
    # Every image's summary is printed, each naming its own report.
    assert result.stderr.count(SUMMARY_HEAD) == len(reports), result.stderr
    for report in reports:
        assert f"report:         {out / report / 'index.html'}\n".replace("/./", "/") in result.stderr
    assert ipc_directories(profiled_tmpdir) == []


def test_report_of_an_exec_goes_to_the_first_free_directory(write_script, run_profiled, tmp_path):
    out = tmp_path / "out"
    (out / "exec-1").mkdir(parents=True)
    (out / "exec-1" / "index.html").write_text("an earlier run's report")
    script = write_script("""
        import os, sys
        if sys.argv[1:] != ["again"]:
            os.execv(sys.executable, [sys.executable, __file__, "again"])
    """)
    result = run_profiled(["-o", out, script])
    assert result.returncode == 0, result.stderr
    assert (out / "exec-1" / "index.html").read_text() == "an earlier run's report"
    assert (out / "exec-2" / "index.html").is_file()
    assert f"{out / 'exec-2' / 'index.html'}\n" in result.stderr


def test_jupyter_subcommand_exec_is_profiled_as_a_new_run(run_profiled, profiled_tmpdir, tmp_path):
    # `jupyter SUBCOMMAND` replaces itself with the jupyter-SUBCOMMAND script.
    pytest.importorskip("jupyter_core")
    bin_dir = Path(sys.executable).parent
    out = tmp_path / "out"
    result = run_profiled(["-o", out, "-m", "jupyter", "kernelspec", "list"],
                          env={"PATH": f"{bin_dir}:{os.environ['PATH']}"})
    assert result.returncode == 0, result.stderr
    assert "Available kernels" in result.stdout
    assert without_profiler_lines(result.stderr) == "", result.stderr
    assert (out / "index.html").is_file() and (out / "exec-1" / "index.html").is_file()
    assert ipc_directories(profiled_tmpdir) == []
