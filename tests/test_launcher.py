"""`kelvorine run`: how the target runs, what it sees, what its subprocesses inherit, bad input."""

from __future__ import annotations

import json
import os

import pytest

from conftest import clean_environment, kelvorine_command, run_process

SHOW_CONTEXT = """\
    import json, sys
    print(json.dumps({"argv": sys.argv, "name": __name__, "path": sys.path}))
    sys.exit(int(sys.argv[-1]) if sys.argv[-1:] and sys.argv[-1].isdigit() else 0)
"""


def shown(result) -> dict:
    assert result.stdout, result.stderr
    return json.loads(result.stdout.splitlines()[-1])


@pytest.mark.parametrize(
    "target, args, argv0, status",
    [
        (["examples/show.py"], ["a", "b"], "examples/show.py", 0),
        (["examples/show.py"], [], "examples/show.py", 0),
        # Options after the script are the program's.
        (["examples/show.py"], ["--help", "-m", "json", "-o", "out", "--", "x"], "examples/show.py", 0),
        (["examples/show.py"], ["", "with space", "ünïcode"], "examples/show.py", 0),
        (["examples/show.py"], ["a", "b", "7"], "examples/show.py", 7),
        (["-m", "pkg.tool"], ["a", "b", "5"], "{tmp_path}/pkg/tool.py", 5),
    ],
    ids=["plain", "none", "option-like", "odd-texts", "exit-status", "module"],
)
def test_target_runs_as_main_with_its_arguments_and_exit_status(
    tmp_path, write_script, run_profiled, target, args, argv0, status
):
    write_script(SHOW_CONTEXT, "examples/show.py")
    write_script("", "pkg/__init__.py")
    write_script(SHOW_CONTEXT, "pkg/tool.py")
    result = run_profiled([*target, *args], cwd=tmp_path)
    assert result.returncode == status, result.stderr
    context = shown(result)
    assert context["argv"] == [argv0.format(tmp_path=tmp_path), *args]
    assert context["name"] == "__main__"


@pytest.mark.parametrize("safe_path", [False, True], ids=["default-path", "safe-path"])
@pytest.mark.parametrize("kind", ["script", "symlinked-script", "module"])
def test_target_sees_what_the_plain_interpreter_shows_it(
    tmp_path, write_script, run_plain, run_profiled, kind, safe_path
):
    """argv, __name__ and sys.path match an unprofiled run of the same target."""
    write_script("", "pkg/__init__.py")
    tool = write_script(SHOW_CONTEXT, "pkg/tool.py")
    (tmp_path / "bin").mkdir()
    (tmp_path / "bin" / "tool.py").symlink_to(tool)
    target = {
        "script": ["pkg/tool.py"],
        "symlinked-script": ["bin/tool.py"],  # the interpreter puts the real directory first
        "module": ["-m", "pkg.tool"],
    }[kind]
    # In safe-path mode neither puts the current directory on sys.path: find the package through
    # PYTHONPATH instead.
    overrides = {"PYTHONSAFEPATH": "1", "PYTHONPATH": str(tmp_path)} if safe_path else {}
    plain = run_plain([*target, "x"], env=overrides, cwd=tmp_path)
    profiled = run_profiled([*target, "x"], env=overrides, cwd=tmp_path)
    assert plain.returncode == 0, plain.stderr
    assert profiled.returncode == 0, profiled.stderr
    assert shown(profiled) == shown(plain)


@pytest.mark.parametrize(
    "body, status, stderr_has",
    [
        ("pass", 0, None),
        ("sys.exit()", 0, None),
        ("sys.exit(0)", 0, None),
        ("sys.exit(3)", 3, None),
        ("sys.exit(255)", 255, None),
        ("sys.exit('goodbye')", 1, "goodbye"),
        ("raise SystemExit(42)", 42, None),
    ],
)
def test_exit_status(write_script, run_profiled, body, status, stderr_has):
    write_script(f"import sys\n{body}\n")
    result = run_profiled(["prog.py"])
    assert result.returncode == status, result.stderr
    assert "Traceback" not in result.stderr
    if stderr_has:
        assert stderr_has in result.stderr


ENVIRONMENT_PROBE = """\
    import ctypes, json, os, subprocess, sys

    def environ_of(pid="self"):
        with open(f"/proc/{pid}/environ", "rb") as f:
            entries = f.read().split(b"\\0")
        return dict(e.decode().split("=", 1) for e in entries if b"=" in e)

    libc = ctypes.CDLL(None)
    libc.getenv.restype = ctypes.c_char_p
    names = ["LD_PRELOAD", "DYLD_INSERT_LIBRARIES", "__KELVORINE_IPC_DIRECTORY", "KELVORINE_MODE", "__KELVORINE_START"]
    # A Python program started from here is profiled too: what it finds is its os.environ.
    child_env = json.loads(subprocess.run(
        [sys.executable, "-c", "import json, os, sys; sys.stdout.write(json.dumps(dict(os.environ)))"],
        capture_output=True, text=True, check=True,
    ).stdout)
    shell = subprocess.run(["sh", "-c", 'echo "${LD_PRELOAD-unset}"'], capture_output=True, text=True).stdout
    explicit = subprocess.run(
        ["sh", "-c", 'echo "${LD_PRELOAD-unset}"'], env=dict(os.environ), capture_output=True, text=True
    ).stdout
    print(json.dumps({
        "own_initial": {n: environ_of().get(n) for n in names},
        "getenv": {n: (lambda v: v and v.decode())(libc.getenv(n.encode())) for n in names},
        "os_environ_preload": os.environ.get("LD_PRELOAD"),
        "child": {n: child_env.get(n) for n in names},
        "shell_preload": shell.strip(),
        "explicit_env_preload": explicit.strip(),
    }))
"""


@pytest.mark.parametrize("user_preload", [None, "libm.so.6"], ids=["no-user-preload", "user-preload"])
@pytest.mark.parametrize("extra", [[], ["--multiple-jobs"]], ids=["single-job", "multiple-jobs"])
def test_started_programs_inherit_the_run_but_not_the_preload(
    write_script, run_profiled, profiled_tmpdir, extra, user_preload
):
    write_script(ENVIRONMENT_PROBE)
    result = run_profiled(
        [*extra, "prog.py"],
        env={"DYLD_INSERT_LIBRARIES": "/nowhere/lib.dylib", "KELVORINE_MODE": "thread", "LD_PRELOAD": user_preload},
    )
    assert result.returncode == 0, result.stderr
    seen = shown(result)

    # The profiled interpreter itself was started with the profiler preloaded, before the user's
    # own preloads ...
    own_preload = seen["own_initial"]["LD_PRELOAD"]
    assert own_preload and "_kelvorine" in own_preload.split(":")[0]
    assert own_preload.split(":")[1:] == ([user_preload] if user_preload else [])
    # ... and initialisation took the profiler's preload out of the process environment; the
    # user's own entries are what programs started from here on get, as without the profiler.
    expected = user_preload
    assert seen["getenv"]["LD_PRELOAD"] == expected
    assert seen["getenv"]["DYLD_INSERT_LIBRARIES"] is None
    assert seen["os_environ_preload"] == expected
    assert seen["child"]["LD_PRELOAD"] == expected
    assert seen["child"]["DYLD_INSERT_LIBRARIES"] is None
    assert seen["shell_preload"] == (expected or "unset")
    assert seen["explicit_env_preload"] == (expected or "unset")

    # Programs started by the profiled one find the run's IPC directory and the mode; the start
    # variable that made this interpreter initialise the profiler is gone.
    directory = seen["getenv"]["__KELVORINE_IPC_DIRECTORY"]
    assert directory and os.path.dirname(directory) == str(profiled_tmpdir)
    assert seen["child"]["__KELVORINE_IPC_DIRECTORY"] == directory
    assert seen["getenv"]["KELVORINE_MODE"] == "process"
    assert seen["child"]["KELVORINE_MODE"] == "process"
    assert seen["getenv"]["__KELVORINE_START"] is None
    assert seen["child"]["__KELVORINE_START"] is None


@pytest.mark.parametrize(
    "args, message",
    [
        (["run", "--bogus", "prog.py"], "unrecognized arguments: --bogus"),
        (["run", "-o"], "argument -o: expected one argument"),
        (["run", "-m"], "argument -m: expected a module name"),
        (["run", "-c"], "argument -c: expected a command"),
        (["run"], "the program to profile is missing"),
        (["run", "--multiple-jobs", "--"], "the program to profile is missing"),
        (["frobnicate"], "invalid choice: 'frobnicate'"),
    ],
    ids=["unknown-option", "option-without-value", "m-without-module", "c-without-command", "no-target",
         "nothing-after-dashes", "unknown-command"],
)
def test_bad_input_is_one_error_line(tmp_path, write_script, profiled_tmpdir, args, message):
    # Rejected before the profiler starts: one line, nothing else. (A missing script or module is
    # the interpreter's to report, as it reports it without the profiler: see test_fidelity.py.)
    write_script("print('the target ran')\n")
    result = run_process([*kelvorine_command(), *args], env=clean_environment(profiled_tmpdir), cwd=tmp_path)
    assert result.returncode == 2
    assert "the target ran" not in result.stdout
    assert result.stderr.startswith("kelvorine: error: ") and message in result.stderr, result.stderr
    assert len(result.stderr.splitlines()) == 1, result.stderr


@pytest.mark.parametrize(
    "options",
    [
        ["--output=out", "--job-id=j1", "--no-report", "--open-browser", "--multiple-jobs"],
        ["-oout", "--job-id", "j1", "--no-report", "--open-browser", "--multiple-jobs"],
        ["--out", "out", "--job", "j1", "--no-rep", "--open", "--multiple"],  # abbreviations, as argparse takes them
    ],
    ids=["equals", "attached-and-separate", "abbreviated"],
)
def test_option_spellings_reach_the_profiled_program(write_script, run_profiled, tmp_path, options):
    write_script(
        """\
        import ctypes, json
        libc = ctypes.CDLL(None)
        libc.getenv.restype = ctypes.c_char_p
        names = ["KELVORINE_OUTPUT_PATH", "KELVORINE_JOB_ID", "KELVORINE_NO_REPORT", "KELVORINE_OPEN_BROWSER"]
        print(json.dumps({n: (libc.getenv(n.encode()) or b"").decode() for n in names}))
        """
    )
    result = run_profiled([*options, "prog.py"])
    assert result.returncode == 0, result.stderr
    assert shown(result) == {
        "KELVORINE_OUTPUT_PATH": "out",
        "KELVORINE_JOB_ID": "j1",
        "KELVORINE_NO_REPORT": "1",
        "KELVORINE_OPEN_BROWSER": "yes",
    }


def test_run_help_names_every_way_of_giving_the_program(run_profiled):
    result = run_profiled(["--help"])
    assert result.returncode == 0, result.stderr
    for usage in ("script.py [args...]", "-m module [args...]", "-c command [args...]", "- [args...]"):
        assert usage in result.stdout


def test_start_up_hook_does_nothing_unless_asked(run_plain):
    # Every start of this interpreter reads kelvorine.pth: without the launcher's variable it
    # imports nothing and changes nothing.
    result = run_plain(["-c", "import sys; print(sorted(m for m in sys.modules if 'kelvorine' in m))"])
    assert (result.returncode, result.stdout, result.stderr) == (0, "[]\n", "")


def test_profiler_that_cannot_start_ends_the_program_with_one_line(write_script, run_plain, profiled_tmpdir):
    # The hook never lets the program run unprofiled as if profiling had started.
    write_script("print('the target ran')\n")
    result = run_plain(["prog.py"], env={"__KELVORINE_START": "bogus"})
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr == "=kelvorine= Profiling could not start: unknown start mode 'bogus'\n"
    assert os.listdir(profiled_tmpdir) == []
