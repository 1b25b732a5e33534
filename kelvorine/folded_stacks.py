"""The folded stacks of a report's .prof files: one "frame;frame;... amount" line per stack."""

from __future__ import annotations

from collections import defaultdict
from typing import Callable, Dict, Optional

MEMORY_PROF = "peak-memory.prof"
RUNTIME_PROF = "performance.prof"

# The single lines a report's .prof files hold when there was nothing to show.
NO_DATA_LINES = {
    "No data available, perhaps the job used too little memory 1",
    "No runtime data available, perhaps the job was too short-lived 1",
}
# The thread-status frames that end the runtime stacks: a call site is the Python frame before.
CPU_FRAME = "\u27a4 CPU \u27a4"
WAITING_FRAMES = {"\u29d7 Waiting \u29d7", "\u29d7 Uninterruptible wait \u29d7"}
STATUS_FRAMES = {CPU_FRAME, *WAITING_FRAMES, "? Other ?"}

Stacks = Dict[str, int]  # folded frames -> amount


def parse_folded(text: str, bad_line: Optional[Callable[[int, str], None]] = None) -> Stacks:
    """The folded stacks of a .prof file's text, equal stacks added up. A line that is not a folded
    stack goes to `bad_line` (its number from 1, and the line), which may raise; it is skipped."""
    stacks: Stacks = defaultdict(int)
    for number, line in enumerate(text.splitlines(), 1):
        line = line.rstrip()
        if not line or line in NO_DATA_LINES:
            continue
        frames, _, amount = line.rpartition(" ")
        if not frames or not amount.isdigit():
            if bad_line is not None:
                bad_line(number, line)
            continue
        stacks[frames] += int(amount)
    return dict(stacks)
