"""Where `kelvorine run` puts the report when the user names no place: a new directory per run
below ./kelvorine-reports, or a private one in the temporary directory when the current directory
cannot take it."""

from __future__ import annotations

import re
import stat
from pathlib import Path

REPORT_LINE = re.compile(r"^=kelvorine=   report:\s+(.+)/index\.html$", re.MULTILINE)
DIRECTORY_NAME = re.compile(r"word_frequencies-\d{8}-\d{6}(-\d+)?")
PROGRAM = "print(sum(len(w) for w in 'the quick brown fox'.split()))\n"


def reported_directory(result, cwd: Path) -> Path:
    assert result.returncode == 0, result.stderr
    assert result.stdout == "16\n"
    paths = REPORT_LINE.findall(result.stderr)
    assert len(paths) == 1, result.stderr
    directory = cwd / paths[0]
    assert (directory / "index.html").is_file() and (directory / "peak-memory.prof").is_file()
    return directory.resolve()


def test_each_run_gets_a_new_directory_named_after_program_and_start(write_script, run_profiled, tmp_path):
    # The program leaves the directory it started in: its report stays there all the same.
    (tmp_path / "elsewhere").mkdir()
    script = write_script("import os\nos.chdir('elsewhere')\n" + PROGRAM, "word_frequencies.py")
    first = reported_directory(run_profiled([script]), tmp_path)
    # Started within the same second as a rule: the name is taken, so the second run adds a suffix.
    second = reported_directory(run_profiled([script]), tmp_path)
    assert first != second
    for directory in (first, second):
        assert directory.parent == (tmp_path / "kelvorine-reports").resolve()
        assert DIRECTORY_NAME.fullmatch(directory.name), directory.name
    assert "kelvorine-reports" not in run_profiled(["--no-report", script]).stderr
    assert sorted(p.name for p in (tmp_path / "kelvorine-reports").iterdir()) == sorted([first.name, second.name])
    assert not (tmp_path / "elsewhere" / "kelvorine-reports").exists()


def test_unwritable_current_directory_sends_the_report_to_tmpdir_with_one_line(
    write_script, run_profiled, tmp_path, profiled_tmpdir, permission_bound
):
    script = write_script(PROGRAM, "word_frequencies.py")
    cwd = tmp_path / "read-only"
    cwd.mkdir(mode=0o555)
    result = run_profiled([script], cwd=cwd, preexec_fn=permission_bound)
    directory = reported_directory(result, cwd)
    assert directory.parent == profiled_tmpdir.resolve()
    assert directory.name.startswith("word_frequencies-")
    assert stat.S_IMODE(directory.stat().st_mode) == 0o700
    notes = [line for line in result.stderr.splitlines() if "current directory" in line]
    assert notes == [f"=kelvorine= the current directory cannot take the report (Permission denied); it goes to {directory}"]
    assert list(cwd.iterdir()) == []


def test_an_output_path_from_the_environment_is_used_as_before(write_script, run_profiled, tmp_path):
    script = write_script(PROGRAM, "word_frequencies.py")
    result = run_profiled([script], env={"KELVORINE_OUTPUT_PATH": "named"})
    assert reported_directory(result, tmp_path) == (tmp_path / "named").resolve()
    assert not (tmp_path / "kelvorine-reports").exists()


def test_chosen_directory_stays_out_of_the_programs_environment_and_an_execd_image_reports_below_it(
    write_script, run_profiled, tmp_path
):
    # The program sees no Kelvorine variable, as without the profiler; a Python image it execs is
    # a new run whose report nests in the chosen directory, as below an output path given with -o.
    script = write_script(
        """\
        import os, sys
        print(sorted(name for name in os.environ if "KELVORINE" in name), flush=True)
        if sys.argv[1:] != ["again"]:
            os.execv(sys.executable, [sys.executable, __file__, "again"])
        """,
        "word_frequencies.py",
    )
    result = run_profiled([script])
    assert result.returncode == 0, result.stderr
    assert result.stdout == "[]\n[]\n"
    reports = list((tmp_path / "kelvorine-reports").iterdir())
    assert len(reports) == 1 and DIRECTORY_NAME.fullmatch(reports[0].name), reports
    assert (reports[0] / "index.html").is_file() and (reports[0] / "exec-1" / "index.html").is_file()
