"""The per-thread timelines of the report page: one per thread even when the thread library hands a
new thread the id of one that ended, each with the thread's names and its process's program, and
the threads that lived too briefly to matter folded away."""

from __future__ import annotations

import html
import re

SPIN = """
import os, subprocess, sys, threading, time

def spin(seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        pass
"""


def page_of(tmp_path):
    return (tmp_path / "out" / "index.html").read_text(encoding="utf-8")


def timelines_with(tmp_path, page, function):
    """The timeline files whose stacks hold `function`, in page order."""
    paths = dict.fromkeys(re.findall(r'performance/thread-\d+\.svg', page))
    return [p for p in paths if f"({function})" in (tmp_path / "out" / p).read_text(encoding="utf-8")]


def headings(page):
    return [html.unescape(h) for h in re.findall(r'<h[45] class="timeline-headline">([^<]*)</h[45]>', page)]


def test_named_threads_and_a_started_childs_threads_carry_their_names(run_profiled, write_script, tmp_path):
    write_script(SPIN + """
def child_works():
    spin(0.6)
worker = threading.Thread(target=child_works, name="child-worker")
worker.start()
worker.join()
print(os.getpid())
""", "child_prog.py")
    script = write_script(SPIN + """
def parent_works():
    spin(0.6)
threading.current_thread().name = "conductor"
thread = threading.Thread(target=parent_works, name="cruncher")
thread.start()
child = subprocess.run([sys.executable, "child_prog.py"], capture_output=True, text=True, check=True)
thread.join()
with open("/proc/self/comm") as comm:
    print(child.stdout.strip(), comm.read().strip())
""")
    result = run_profiled(["-o", tmp_path / "out", script])
    assert result.returncode == 0, result.stderr
    child_pid, native_name = result.stdout.split()
    page = page_of(tmp_path)
    titles = headings(page)
    assert any("Python name: cruncher" in t for t in titles), titles
    assert any("Python name: child-worker" in t for t in titles), titles
    # The main thread entered Python code before threading was imported, and was renamed since.
    assert any("Python name: conductor" in t for t in titles), titles
    # The main thread's kernel name is the program's.
    assert any(f"native name: {native_name}" in t for t in titles), titles
    assert any(t.startswith(f"Process {child_pid}: ") and t.endswith(" child_prog.py") for t in titles), titles
    # The SVG of a timeline keeps its own title.
    for path in timelines_with(tmp_path, page, "parent_works"):
        assert "cruncher" not in (tmp_path / "out" / path).read_text(encoding="utf-8")


def test_threads_that_ran_one_after_the_other_get_a_timeline_each(run_profiled, write_script, tmp_path):
    script = write_script(SPIN + """
def first_spins():
    spin(0.6)
def second_spins():
    spin(0.6)
idents = []
for target in (first_spins, second_spins):
    thread = threading.Thread(target=target)
    thread.start()
    idents.append(thread.ident)
    thread.join()
print(idents[0] == idents[1])
""")
    result = run_profiled(["-o", tmp_path / "out", script])
    assert result.returncode == 0, result.stderr
    page = page_of(tmp_path)
    first, second = timelines_with(tmp_path, page, "first_spins"), timelines_with(tmp_path, page, "second_spins")
    assert len(first) == 1 and len(second) == 1 and first != second, (first, second, result.stdout)


def test_many_short_lived_threads_are_folded_into_one_block(run_profiled, write_script, tmp_path):
    script = write_script(SPIN + """
def brief():
    spin(0.03)
for _ in range(60):
    thread = threading.Thread(target=brief)
    thread.start()
    thread.join()
""")
    result = run_profiled(["-o", tmp_path / "out", script])
    assert result.returncode == 0, result.stderr
    page = page_of(tmp_path)
    blocks = re.findall(r'<details class="short-lived-threads">\s*<summary>(\d+) short-lived threads? '
                        r'\(sampled once\)</summary>(.*?)</details>', page, re.S)
    assert len(blocks) == 1, page
    count, inside = blocks[0]
    panels_inside = re.findall(r'performance/thread-\d+\.svg', inside)
    assert int(count) == len(set(panels_inside)) > 0
    panels_outside = set(re.findall(r'performance/thread-\d+\.svg', page.replace(inside, "")))
    assert len(panels_outside) < int(count), (len(panels_outside), count)


def test_the_page_has_a_contents_line_under_its_heading(run_profiled, write_script, tmp_path):
    script = write_script(SPIN + "spin(0.2)\n")
    result = run_profiled(["-o", tmp_path / "out", script])
    assert result.returncode == 0, result.stderr
    page = page_of(tmp_path)
    contents = re.search(r'</h1>\s*<p class="contents">(.*?)</p>', page, re.S)
    assert contents is not None, page[:2000]
    for anchor in ("summary", "timelines", "memory", "runtime"):
        assert f'href="#{anchor}"' in contents.group(1)
        if anchor != "summary":
            assert f'id="{anchor}"' in page


def test_a_site_packages_frame_is_labelled_below_its_import_path_entry(run_profiled, write_script, tmp_path):
    write_script(SPIN + """
def test_spins():
    spin(0.5)
""", "test_spin.py")
    script = write_script("""
import pytest, _pytest.main
print(_pytest.main.__file__)
raise SystemExit(pytest.main(["-q", "-p", "no:cacheprovider", "test_spin.py"]))
""")
    result = run_profiled(["-o", tmp_path / "out", script])
    assert result.returncode == 0, result.stderr
    full = result.stdout.splitlines()[0]
    assert "site-packages" in full
    svg = (tmp_path / "out" / "performance.svg").read_text(encoding="utf-8")
    frames = re.findall(r'<g [^>]*data-label="(_pytest/main\.py:\d+ \(\w+\))"[^>]*>\s*<title>([^<]*)</title>', svg)
    assert frames, svg[:3000]
    for label, title in frames:
        assert title.startswith(full + label[len("_pytest/main.py"):] + " ("), (label, title)
    prof = (tmp_path / "out" / "performance.prof").read_text(encoding="utf-8")
    assert f"{full}:" in prof and ";_pytest/main.py:" not in prof
