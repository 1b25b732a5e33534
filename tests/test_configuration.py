"""The configuration read from the environment at initialisation, observed through its effects:
the IPC directory and the variables published to started programs, the output-path probe, the
process's exit, and the configuration's debug log line."""

from __future__ import annotations

import json
import os
import re
import stat
from pathlib import Path

import pytest

from conftest import IPC_DIRECTORY_NAME, ipc_directories

DEFAULT_SERVER = "https://reports.kelvorine.dev"
ERROR_HEADER = "=kelvorine= Kelvorine configuration error, exiting!"
PREFIX = "=kelvorine= "
RAN = "the target ran"

# Multiple-jobs mode loads the configuration without starting a job, so nothing else touches the
# output directory.
MULTIPLE = "--multiple-jobs"
LOG_CONFIGURATION = {"KELVORINE_LOG": "kelvorine::configuration=debug"}

PARENT_LINE = re.compile(
    r'Loaded configuration: parent process, IPC directory "(?P<ipc_directory>.*)", '
    r'output path (?P<output_path>none|".*"), job id (?P<job_id>none|".*"), server "(?P<server>.*)", '
    r"report (?P<report>true|false), open browser (?P<open_browser>true|false)$"
)
CHILD_LINE = re.compile(r'Loaded configuration: child process, IPC directory "(?P<ipc_directory>.*)"$')


def loaded_configuration(stderr: str) -> dict:
    """The configuration as its debug line states it (texts unquoted, none -> None, booleans)."""
    found = []
    for line in stderr.splitlines():
        for kind, pattern in (("parent", PARENT_LINE), ("child", CHILD_LINE)):
            match = pattern.search(line)
            if match:
                values = {"kind": kind}
                for name, text in match.groupdict().items():
                    if text in ("true", "false"):
                        values[name] = text == "true"
                    elif text == "none":
                        values[name] = None
                    else:
                        values[name] = text.strip('"')
                found.append(values)
    assert len(found) == 1, stderr
    return found[0]


@pytest.fixture
def target(write_script):
    return write_script(f"print({RAN!r})\n")


# Prints the IPC directory published to started programs, and what the program sees of it.
SHOW_IPC_DIRECTORY = """\
    import json, os, stat, subprocess
    path = subprocess.run(["sh", "-c", 'echo "$__KELVORINE_IPC_DIRECTORY"'],
                          capture_output=True, text=True).stdout.strip()
    info = os.stat(path)
    print(json.dumps({"path": path, "mode": stat.S_IMODE(info.st_mode), "uid": info.st_uid,
                      "is_dir": stat.S_ISDIR(info.st_mode)}))
"""


def shown_ipc_directory(result) -> dict:
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.splitlines()[-1])


def test_defaults_make_a_parent_with_a_private_ipc_directory(write_script, run_profiled, profiled_tmpdir):
    write_script(SHOW_IPC_DIRECTORY)
    result = run_profiled([MULTIPLE, "prog.py"], env=LOG_CONFIGURATION)
    directory = shown_ipc_directory(result)["path"]
    assert os.path.dirname(directory) == str(profiled_tmpdir)
    assert loaded_configuration(result.stderr) == {
        "kind": "parent",
        "ipc_directory": directory,
        "output_path": None,
        "job_id": None,
        "server": DEFAULT_SERVER,
        "report": True,
        "open_browser": False,
    }


@pytest.mark.parametrize("umask", [0o022, 0o000, 0o077])
def test_ipc_directory_is_named_and_private_and_gone_after_the_run(
    write_script, run_profiled, profiled_tmpdir, umask
):
    write_script(SHOW_IPC_DIRECTORY)
    result = run_profiled([MULTIPLE, "prog.py"], preexec_fn=lambda: os.umask(umask))
    shown = shown_ipc_directory(result)
    directory = Path(shown["path"])
    assert IPC_DIRECTORY_NAME.fullmatch(directory.name)
    assert directory.parent == profiled_tmpdir
    assert shown["is_dir"] and shown["mode"] == 0o700 and shown["uid"] == os.getuid()
    assert os.listdir(profiled_tmpdir) == []  # the parent removed it when it exited


def test_relative_tmpdir_gives_an_absolute_ipc_directory(tmp_path, write_script, run_profiled):
    write_script(
        """\
        import os, subprocess
        os.chdir("/")  # a started program may run anywhere
        published = subprocess.run(["sh", "-c", 'echo "$__KELVORINE_IPC_DIRECTORY"'],
                                   capture_output=True, text=True).stdout.strip()
        print(published, os.path.isdir(published))
        """
    )
    (tmp_path / "relative").mkdir()
    result = run_profiled([MULTIPLE, "prog.py"], env={"TMPDIR": "relative"}, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    published, exists = result.stdout.split()
    assert exists == "True"
    assert os.path.isabs(published)
    assert os.path.dirname(published) == str(tmp_path / "relative")


def test_every_run_gets_a_fresh_ipc_directory(write_script, run_profiled):
    write_script(SHOW_IPC_DIRECTORY)
    seen = {shown_ipc_directory(run_profiled([MULTIPLE, "prog.py"]))["path"] for _ in range(3)}
    assert len(seen) == 3


NOT_UTF8 = b"\xff\xfe"


@pytest.mark.parametrize(
    "env, expected",
    [
        ({"KELVORINE_NO_REPORT": "1"}, {"report": False}),
        ({"KELVORINE_NO_REPORT": "true"}, {"report": True}),
        ({"KELVORINE_NO_REPORT": "01"}, {"report": True}),
        ({"KELVORINE_NO_REPORT": ""}, {"report": True}),
        ({"KELVORINE_NO_REPORT": NOT_UTF8}, {"report": True}),
        ({"KELVORINE_OPEN_BROWSER": "yes"}, {"open_browser": True}),
        ({"KELVORINE_OPEN_BROWSER": "1"}, {"open_browser": False}),
        ({"KELVORINE_OPEN_BROWSER": "YES"}, {"open_browser": False}),
        ({"KELVORINE_OPEN_BROWSER": "yes "}, {"open_browser": False}),
        ({"KELVORINE_OPEN_BROWSER": NOT_UTF8}, {"open_browser": False}),
        ({"KELVORINE_JOB_ID": "nightly-42"}, {"job_id": "nightly-42"}),
        ({"KELVORINE_JOB_ID": NOT_UTF8}, {"job_id": None}),
        ({"KELVORINE_SERVER": "http://127.0.0.1:9"}, {"server": "http://127.0.0.1:9"}),
        ({"KELVORINE_SERVER": NOT_UTF8}, {"server": DEFAULT_SERVER}),
        ({"KELVORINE_OUTPUT_PATH": NOT_UTF8}, {"output_path": None}),
    ],
    ids=lambda v: repr(v) if isinstance(v, dict) else None,
)
def test_variables_set_the_parent_configuration(target, run_profiled, env, expected):
    result = run_profiled([MULTIPLE, target], env={**LOG_CONFIGURATION, **env})
    assert result.returncode == 0, result.stderr
    loaded = loaded_configuration(result.stderr)
    assert loaded["kind"] == "parent"
    assert {name: loaded[name] for name in expected} == expected


def test_launcher_options_reach_the_configuration(tmp_path, target, run_profiled):
    output = tmp_path / "report"
    result = run_profiled(
        [MULTIPLE, "-o", output, "--job-id", "from-cli", "--no-report", "--open-browser", target],
        env=LOG_CONFIGURATION,
    )
    assert result.returncode == 0, result.stderr
    loaded = loaded_configuration(result.stderr)
    assert (loaded["output_path"], loaded["job_id"]) == (str(output), "from-cli")
    assert (loaded["report"], loaded["open_browser"]) == (False, True)


def test_existing_output_directory_is_probed_and_left_unchanged(tmp_path, target, run_profiled):
    output = tmp_path / "out"
    output.mkdir()
    (output / "keep.txt").write_text("mine")
    # An old modification time, so that the probe's write shows whatever the file system's
    # timestamp granularity.
    os.utime(output, ns=(10**18, 10**18))
    result = run_profiled([MULTIPLE, target], env={"KELVORINE_OUTPUT_PATH": str(output), **LOG_CONFIGURATION})
    assert result.returncode == 0, result.stderr
    assert RAN in result.stdout
    assert loaded_configuration(result.stderr)["output_path"] == str(output)
    assert output.stat().st_mtime_ns > 10**18  # the probe file was created and deleted in it ...
    assert sorted(os.listdir(output)) == ["keep.txt"]  # ... and no .test file remains
    assert (output / "keep.txt").read_text() == "mine"


def test_missing_output_directory_is_probed_and_only_its_parents_stay(tmp_path, target, run_profiled):
    output = tmp_path / "a" / "b" / "c"
    result = run_profiled([MULTIPLE, target], env={"KELVORINE_OUTPUT_PATH": str(output)})
    assert result.returncode == 0, result.stderr
    assert RAN in result.stdout
    assert (tmp_path / "a" / "b").is_dir()
    assert os.listdir(tmp_path / "a" / "b") == []
    assert not output.exists()


@pytest.mark.parametrize(
    "case, message",
    [
        ("read-only", "Output directory {path} is not writable"),
        ("below-a-file", "Couldn't check if output directory {path} exists"),
        ("below-read-only", "Could not create output directory {path}"),
        ("dangling-symlink", "Could not create output directory {path}"),
    ],
)
def test_unusable_output_path_ends_the_process(tmp_path, target, run_profiled, permission_bound, case, message):
    needs_permissions = case in ("read-only", "below-read-only")
    read_only = tmp_path / "read-only"
    read_only.mkdir(mode=0o555)
    (tmp_path / "file").write_text("")
    (tmp_path / "dangling").symlink_to(tmp_path / "nowhere")
    path = {
        "read-only": read_only,
        "below-a-file": tmp_path / "file" / "out",
        "below-read-only": read_only / "out",
        "dangling-symlink": tmp_path / "dangling",
    }[case]
    try:
        result = run_profiled(
            [MULTIPLE, target],
            env={"KELVORINE_OUTPUT_PATH": str(path)},
            preexec_fn=permission_bound if needs_permissions else None,
        )
    finally:
        read_only.chmod(0o755)
    assert result.returncode == 1
    assert f"{ERROR_HEADER}\n{PREFIX}{message.format(path=path)}\n" in result.stderr
    assert "Traceback" not in result.stderr
    assert RAN not in result.stdout
    assert os.listdir(read_only) == []
    assert not (tmp_path / "nowhere").exists()


def test_child_configuration_ignores_the_output_path_and_creates_nothing(
    tmp_path, target, run_profiled, profiled_tmpdir
):
    parent_directory = tmp_path / "parent-ipc"
    parent_directory.mkdir()
    (tmp_path / "file").write_text("")
    unusable = tmp_path / "file" / "out"
    result = run_profiled(
        [MULTIPLE, target],
        env={
            "__KELVORINE_IPC_DIRECTORY": str(parent_directory),
            "KELVORINE_OUTPUT_PATH": str(unusable),
            "KELVORINE_OPEN_BROWSER": "yes",
            **LOG_CONFIGURATION,
        },
    )
    assert result.returncode == 0, result.stderr
    assert RAN in result.stdout
    assert ERROR_HEADER not in result.stderr
    assert loaded_configuration(result.stderr) == {"kind": "child", "ipc_directory": str(parent_directory)}
    assert ipc_directories(profiled_tmpdir) == []
    assert os.listdir(profiled_tmpdir) == []


def test_started_program_of_a_profiled_one_is_a_child_of_the_same_run(
    write_script, run_profiled, profiled_tmpdir
):
    write_script(
        """\
        import subprocess, sys
        child = subprocess.run(
            [sys.executable, "-c", "print('child ok')"],
            capture_output=True, text=True)
        sys.stdout.write(child.stdout)
        sys.stderr.write(child.stderr)
        sys.exit(child.returncode)
        """
    )
    result = run_profiled([MULTIPLE, "prog.py"], env=LOG_CONFIGURATION)
    assert result.returncode == 0, result.stderr
    assert "child ok" in result.stdout
    (directory,) = [m.group("ipc_directory") for m in map(PARENT_LINE.search, result.stderr.splitlines()) if m]
    kinds = [
        (kind, match.group("ipc_directory"))
        for line in result.stderr.splitlines()
        for kind, match in (("parent", PARENT_LINE.search(line)), ("child", CHILD_LINE.search(line)))
        if match
    ]
    assert kinds == [("parent", directory), ("child", directory)]
    assert os.listdir(profiled_tmpdir) == []  # nothing is left behind


@pytest.mark.parametrize("value, runs", [("chain", True), ("hook", True), ("", True), ("hooks", False)])
def test_frame_source_setting(target, run_profiled, value, runs):
    result = run_profiled([MULTIPLE, target], env={"KELVORINE_FRAMES": value})
    if runs:
        assert (result.returncode, RAN in result.stdout) == (0, True), result.stderr
    else:
        assert result.returncode == 1
        assert f'{ERROR_HEADER}\n{PREFIX}KELVORINE_FRAMES must be "chain" or "hook", not "hooks"\n' in result.stderr
        assert RAN not in result.stdout
