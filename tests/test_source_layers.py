"""The extension's folders stand in floors: an include never reaches back up.

Read from the sources alone (quoted includes), so a folder that starts to include one above it
fails here with the include that does it, before any build.
"""

from __future__ import annotations

import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
SRC = ROOT / "src"
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]', re.M)


def _folder(path: Path) -> str:
    parts = path.relative_to(SRC).parts
    return parts[0] if len(parts) > 1 else "(src top)"


def _includes() -> list[tuple[Path, str]]:
    """(file, included path) of every include in src/."""
    found = []
    for path in sorted(SRC.rglob("*")):
        if path.suffix in (".cpp", ".hpp", ".h"):
            found += [(path, m.group(1)) for m in INCLUDE.finditer(path.read_text(encoding="utf-8"))]
    return found


def _folder_arrows() -> dict[str, dict[str, str]]:
    """folder -> {folder it includes: one include that shows it}, between folders of src/."""
    arrows: dict[str, dict[str, str]] = {}
    for path, included in _includes():
        target = SRC / included
        if not target.is_file():
            continue  # a top-level library, the system's or the interpreter's
        a, b = _folder(path), _folder(target)
        if a != b:
            arrows.setdefault(a, {}).setdefault(b, f"{path.relative_to(ROOT)} -> {included}")
    return arrows


def test_no_folder_of_src_includes_itself_through_others():
    arrows = _folder_arrows()

    def path_back(start: str) -> list[str] | None:
        # Depth-first search for a chain of folders from `start` back to itself.
        stack, seen = [(start, [])], set()
        while stack:
            folder, chain = stack.pop()
            for nxt, evidence in arrows.get(folder, {}).items():
                if nxt == start:
                    return chain + [evidence]
                if nxt not in seen:
                    seen.add(nxt)
                    stack.append((nxt, chain + [evidence]))
        return None

    loops = {folder: chain for folder in arrows if (chain := path_back(folder))}
    assert not loops, "folders of src/ that include themselves:\n" + "\n".join(
        f"{folder}: " + "; ".join(chain) for folder, chain in sorted(loops.items())
    )


# The interpreter's layouts as plain offsets: no interpreter header behind them (checked below), so
# the frame-chain reader of src/core may use them.
PINNED_LAYOUTS = "native/frame_layout.h"


@pytest.mark.parametrize("forbidden", ["Python.h", "native/", "python/", "state_thread/", "job/", "lib/"])
def test_core_needs_no_interpreter_and_nothing_above_it(forbidden):
    offending = [
        f"{path.relative_to(ROOT)} -> {included}"
        for path, included in _includes()
        if _folder(path) == "core" and included.startswith(forbidden) and included != PINNED_LAYOUTS
    ]
    assert not offending, offending


def test_the_pinned_layouts_include_nothing():
    assert not INCLUDE.findall((ROOT / PINNED_LAYOUTS).read_text(encoding="utf-8"))
