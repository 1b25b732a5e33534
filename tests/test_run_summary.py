"""The summary at the end of a run and at the top of the page: the call sites that held the most
memory at the peak, and those seen most often on a CPU and waiting in the samples."""

from __future__ import annotations

import os
import pty
import re
import subprocess

import pytest

from conftest import clean_environment, kelvorine_command

# 64 MiB held by one function and 16 MiB by another at the peak: 80% and 20% of it. One function
# spins on the CPU for a while, another sleeps.
FIXTURE = """\
import time

def hold_most_of_the_memory_for_the_whole_run_and_then_some_more():
    held = []
    for _ in range(64):
        held.append(bytearray(1 << 20))
    return held

def hold_the_rest():
    held = []
    for _ in range(16):
        held.append(bytearray(1 << 20))
    return held

def spin():
    start = time.process_time()
    while time.process_time() - start < 1.0:
        pass

def nap():
    time.sleep(0.5)

held = hold_most_of_the_memory_for_the_whole_run_and_then_some_more(), hold_the_rest()
del held
spin()
nap()
"""

MEMORY_LINE = re.compile(r"=kelvorine= +([\d.]+) +([\d.]+)% +([\d.]+) +([\d.]+)%  (.+)")
SAMPLED_LINE = re.compile(r"=kelvorine= +([\d.]+)% +([\d.]+) s +(.+)")


def summary(stderr: str) -> dict:
    """The summary's entries by list: label -> the numbers of its line."""
    lists: dict = {}
    current = None
    for line in stderr.splitlines():
        if line.startswith("=kelvorine=   held most memory"):
            current = lists.setdefault("memory", {})
        elif line.startswith("=kelvorine=   most CPU time"):
            current = lists.setdefault("cpu", {})
        elif line.startswith("=kelvorine=   most waiting time"):
            current = lists.setdefault("waiting", {})
        elif current is not None and (match := MEMORY_LINE.fullmatch(line) or SAMPLED_LINE.fullmatch(line)):
            *numbers, label = match.groups()
            current[label] = [float(n) for n in numbers]
    return lists


def test_summary_names_the_heaviest_call_sites_with_their_shares(write_script, run_profiled, tmp_path):
    write_script(FIXTURE)
    result = run_profiled(["-o", tmp_path / "out", "prog.py"])
    assert result.returncode == 0, result.stderr
    lines = result.stderr.splitlines()
    assert lines[:3] == [
        "=kelvorine= Kelvorine report for job unknown",
        lines[1],
        "=kelvorine=   report:         " + str(tmp_path / "out" / "index.html"),
    ]
    assert all(len(line) <= 80 for line in lines[3:]), result.stderr
    assert "\x1b" not in result.stderr  # not a terminal: no colour
    lists = summary(result.stderr)

    memory = lists["memory"]
    first, second = list(memory)[:2]
    # The long name is cut to fit 80 columns; file and line stay.
    assert first.startswith("prog.py:6 (hold_most") and first.endswith("\u2026")
    assert second == "prog.py:12 (hold_the_rest)"
    own, own_share, total, total_share = memory[first]
    assert own_share == pytest.approx(80, abs=3) and total_share == own_share
    assert own == pytest.approx(64, abs=2)
    assert memory[second][1] == pytest.approx(20, abs=3)

    cpu, waiting = lists["cpu"], lists["waiting"]
    assert list(cpu)[0] == "prog.py:17 (spin)"
    assert list(waiting)[0] == "prog.py:21 (nap)"
    spin_share, spin_seconds = cpu["prog.py:17 (spin)"]
    nap_share, nap_seconds = waiting["prog.py:21 (nap)"]
    # A second of CPU (or more, on a busy machine) against half a second of sleep.
    assert spin_share > nap_share > 0 and spin_seconds > nap_seconds
    assert nap_seconds == pytest.approx(0.5, abs=0.2)

    page = (tmp_path / "out" / "index.html").read_text()
    section = page[page.index('<section id="summary">') : page.index("</section>")]
    assert page.index("</h1>") < page.index('<section id="summary">') < page.index("<h2>Job and system info</h2>")
    assert "<code>prog.py:17 (spin)</code>" in section and "<code>prog.py:21 (nap)</code>" in section
    # The page gives the share to a tenth of a percent, the terminal to a whole one.
    (page_share,) = re.findall(rf"{own:.1f} MiB \(([\d.]+)%\)", section)[:1]
    assert float(page_share) == pytest.approx(own_share, abs=0.5)


def run_on_a_terminal(args, env: dict, cwd) -> str:
    """Runs `kelvorine run *args` with standard error on a pseudo-terminal; returns what it showed."""
    leader, follower = pty.openpty()
    try:
        process = subprocess.Popen(
            [*kelvorine_command(), "run", *map(str, args)],
            env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=follower,
        )
    finally:
        os.close(follower)
    shown = b""
    try:
        while chunk := os.read(leader, 4096):
            shown += chunk
    except OSError:  # EIO: the terminal's last writer has gone
        pass
    finally:
        os.close(leader)
        assert process.wait(timeout=120) == 0, shown
    return shown.decode(errors="replace")


@pytest.mark.parametrize("no_color, coloured", [(None, True), ("1", False)], ids=["terminal", "NO_COLOR"])
def test_colour_only_on_a_terminal_without_no_color(write_script, tmp_path, profiled_tmpdir, no_color, coloured):
    write_script("data = bytearray(8 << 20)\n")
    env = clean_environment(profiled_tmpdir, {"NO_COLOR": no_color, "TERM": "xterm"})
    shown = run_on_a_terminal(["-o", tmp_path / "out", "prog.py"], env, tmp_path)
    assert "held most memory at the peak" in shown
    assert ("\x1b[" in shown) == coloured
