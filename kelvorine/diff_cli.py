"""``kelvorine diff``: what changed between two runs. Compares two report directories (their
peak-memory.prof and performance.prof) or two folded-stack ``.prof`` files, writes a differential
flamegraph SVG per profile into the output directory (widths from AFTER; red frames grew, blue ones
shrank, grey ones stayed; tooltips with both values and the change) and prints the call sites that
grew and shrank the most.

    kelvorine diff BEFORE AFTER -o DIR [--top N]
"""

from __future__ import annotations

import os
import sys
import tempfile
from collections import defaultdict
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, List, Optional, Sequence, Tuple

from kelvorine._cli import Parser, UsageError
from kelvorine.folded_stacks import MEMORY_PROF, RUNTIME_PROF, STATUS_FRAMES, Stacks, parse_folded

PROG = "kelvorine diff"
MIB = 1024 * 1024


class DiffError(Exception):
    """Bad input: reported as one line."""


@dataclass
class Comparison:
    name: str  # file stem of the output, e.g. "peak-memory"
    title: str
    before: Stacks
    after: Stacks
    memory: bool

    def amount(self, value: int) -> str:
        return f"{value / MIB:.2f} MiB" if self.memory else f"{value:,} samples"

    def change(self, value: int) -> str:
        return ("+" if value >= 0 else "-") + self.amount(abs(value))


def read_prof(path: Path) -> Stacks:
    """The folded stacks of a .prof file, equal stacks added up."""
    try:
        text = path.read_text(encoding="utf-8")
    except (OSError, UnicodeDecodeError) as e:
        raise DiffError(f"cannot read {path}: {getattr(e, 'strerror', None) or e}")

    def bad_line(number: int, line: str) -> None:
        raise DiffError(f"{path} line {number} is not a folded stack ('frame;frame amount'): {line[:200]!r}")

    return parse_folded(text, bad_line)


def comparisons(before: Path, after: Path) -> List[Comparison]:
    for path in (before, after):
        if not path.exists():
            raise DiffError(f"{path} does not exist")
    if before.is_dir() != after.is_dir():
        raise DiffError("compare two report directories or two .prof files, not one of each")
    if before.is_file():
        memory = after.name.startswith("peak-memory")
        return [
            Comparison(after.stem, "Peak memory" if memory else after.stem, read_prof(before), read_prof(after), memory)
        ]
    found = []
    for name, title, memory in ((MEMORY_PROF, "Peak memory", True), (RUNTIME_PROF, "Runtime", False)):
        paths = [before / name, after / name]
        missing = [p for p in paths if not p.is_file()]
        if missing:
            raise DiffError(f"{missing[0].parent} is not a report directory: it has no {name}")
        found.append(Comparison(Path(name).stem, title, read_prof(paths[0]), read_prof(paths[1]), memory))
    return found


def call_site(frames: str) -> str:
    parts = frames.split(";")
    while len(parts) > 1 and parts[-1] in STATUS_FRAMES:
        parts.pop()
    return parts[-1]


def changes_by_call_site(c: Comparison) -> List[Tuple[str, int, int]]:
    """(call site, before, after) of the innermost frames, by the amount of their own stacks."""
    totals: Dict[str, List[int]] = defaultdict(lambda: [0, 0])
    for index, stacks in enumerate((c.before, c.after)):
        for frames, amount in stacks.items():
            totals[call_site(frames)][index] += amount
    return [(site, b, a) for site, (b, a) in totals.items()]


def report_text(c: Comparison, top: int) -> str:
    before, after = sum(c.before.values()), sum(c.after.values())
    lines = [f"{c.title}: {c.amount(before)} -> {c.amount(after)} ({c.change(after - before)})"]
    sites = changes_by_call_site(c)
    for heading, chosen in (
        ("what grew", sorted((s for s in sites if s[2] > s[1]), key=lambda s: s[1] - s[2])),
        ("what shrank", sorted((s for s in sites if s[2] < s[1]), key=lambda s: s[2] - s[1])),
    ):
        lines.append(f"  {heading}:")
        for site, b, a in chosen[:top]:
            lines.append(f"    {c.change(a - b):>18}  ({c.amount(b)} -> {c.amount(a)})  {site}")
        if not chosen:
            lines.append("    nothing")
    return "\n".join(lines)


def differential_lines(c: Comparison) -> str:
    stacks = sorted(set(c.before) | set(c.after))
    return "".join(f"{s} {c.before.get(s, 0)} {c.after.get(s, 0)}\n" for s in stacks)


def render(c: Comparison, output: Path, before_name: str, after_name: str) -> Path:
    from kelvorine import flamegraph_cli

    svg = output / f"{c.name}-diff.svg"
    options = [
        f"title={c.title}: {before_name} \u2192 {after_name}",
        "subtitle=Widths from AFTER; red grew, blue shrank, grey unchanged (by the frame's own amount)",
        "differential=1",
        "inverted=1",
        "font_type=monospace",
        "min_width=0.2",
        "background=#ffffff",
    ]
    if c.memory:
        options += ["count_name=MiB", f"count_divisor={MIB}"]
    with tempfile.TemporaryDirectory(prefix="kelvorine-diff-") as scratch:
        folded = Path(scratch) / "diff.folded"
        fd = os.open(folded, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w", encoding="utf-8") as out:
            out.write(differential_lines(c))
        try:
            message = flamegraph_cli._render(str(folded), str(svg), "\n".join(options) + "\n")
        except (OSError, AttributeError) as e:
            message = f"cannot load the Kelvorine native library: {e}"
    if message is not None:
        raise DiffError(message.splitlines()[0] if message else "rendering failed")
    return svg


def _single_line_name(path: Path) -> str:
    return " ".join(str(path).split())


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Entry point of ``kelvorine diff``; returns the exit status."""
    parser = Parser(prog=PROG, description="Compare two reports (or two .prof files): what grew, what shrank.")
    parser.add_argument("before", metavar="BEFORE", help="report directory or .prof file of the earlier run")
    parser.add_argument("after", metavar="AFTER", help="report directory or .prof file of the later run")
    parser.add_argument("-o", "--output", metavar="DIR", required=True, help="where to write the differential SVGs")
    parser.add_argument("--top", type=int, default=10, metavar="N", help="call sites listed per direction (10)")
    try:
        args = parser.parse_args(list(sys.argv[1:] if argv is None else argv))
        if args.top < 1:
            raise UsageError("--top must be at least 1")
        before, after, output = Path(args.before), Path(args.after), Path(args.output)
        found = comparisons(before, after)
        try:
            output.mkdir(parents=True, exist_ok=True)
        except OSError as e:
            raise DiffError(f"cannot create {output}: {e.strerror or e}")
        texts = []
        for c in found:
            svg = render(c, output, _single_line_name(before), _single_line_name(after))
            texts.append(report_text(c, args.top) + f"\n  graph: {svg}")
    except (UsageError, DiffError) as e:
        print(f"{PROG}: error: {e}", file=sys.stderr)
        return 1
    print("\n\n".join(texts))
    return 0


if __name__ == "__main__":
    sys.exit(main())
