"""What finished jobs report, kept by the program that ran them instead of printed.

The profiler tells the user about each finished job by calling ``kelvorine.api._log_result``
(looked up when the job is done). Programs that run many jobs and show the results in their own
way (the pytest plugin, the notebook cell magic) install a ``ResultRecorder`` in its place.
"""

from __future__ import annotations

from typing import Callable, Optional


def format_size(kib: int) -> str:
    """A peak as every summary shows it (the end of a job, the pytest and notebook summaries): KiB
    whole, MiB to 0.1, GiB to 0.01."""
    if kib < 1024:
        return f"{kib} KiB"
    if kib < 1024 * 1024:
        return f"{kib / 1024:.1f} MiB"
    return f"{kib / (1024 * 1024):.2f} GiB"


# The summary's lines fit 80 columns, "=kelvorine= " included: a label too long for what the
# figures leave is cut short.
_SUMMARY_WIDTH = 80 - len("=kelvorine= ")


def _entry(figures: str, label: str) -> str:
    room = max(_SUMMARY_WIDTH - len(figures), 12)
    return figures + (label if len(label) <= room else label[: room - 1] + "\u2026")


def uses_colour(stream) -> bool:
    """Whether `stream` is a terminal that takes colour: not when NO_COLOR is set to anything, nor
    for a dumb terminal."""
    import os

    if os.environ.get("NO_COLOR") or os.environ.get("TERM") == "dumb":
        return False
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False


def format_hot_call_sites(hot: dict, colour: bool = False) -> list:
    """The summary of where a job's memory and time went, one line per call site (see
    ``report/hot_call_sites.hpp`` for what `hot` holds)."""

    def heading(text: str) -> str:
        return f"  \033[1m{text}\033[0m" if colour else f"  {text}"

    def share(part: int, whole: int) -> str:
        return f"{100.0 * part / whole:5.1f}%" if whole else "    -%"

    def short_share(part: int, whole: int) -> str:
        return f"{100.0 * part / whole:3.0f}%" if whole else "  -%"

    mib = 1024 * 1024
    peak = hot["peak_bytes"]
    # MiB is named once, in the heading, so that the call site keeps most of the 80 columns.
    lines = [heading("held most memory at the peak (MiB and share: self, with callees):")]
    for label, own, total in hot["memory"]:
        figures = f"  {own / mib:7.1f} {short_share(own, peak)} {total / mib:7.1f} {short_share(total, peak)}  "
        lines.append(_entry(figures, label))
    if not hot["memory"]:
        lines.append("    no memory was tracked at the peak")
    samples, seconds = hot["samples"], hot["sample_seconds"]
    for title, sites in (("most CPU time", hot["cpu"]), ("most waiting time", hot["waiting"])):
        lines.append(heading(f"{title} (share of samples, seconds):"))
        for label, count in sites:
            lines.append(_entry(f"  {share(count, samples)} {count * seconds:8.2f} s  ", label))
        if not sites:
            lines.append("    none in the samples")
    return lines


class ResultRecorder:
    """Replaces ``kelvorine.api._log_result`` while installed; keeps the peak memory (KiB) of each
    finished job by job id, and prints no per-job summary of call sites. A report that was
    uploaded is still announced in full: its keys are the only way to find it."""

    def __init__(self) -> None:
        self.peaks: dict = {}
        self._original: Optional[Callable] = None
        self._original_hot: Optional[Callable] = None

    def _log_result(self, job_secs_since_epoch, job_id, download_key, decryption_key, report_path, peak_memory_kb):
        self.peaks[job_id] = int(peak_memory_kb)
        if download_key and decryption_key and self._original is not None:
            self._original(job_secs_since_epoch, job_id, download_key, decryption_key, report_path, peak_memory_kb)

    def _log_hot_call_sites(self, hot_call_sites) -> None:
        pass

    def install(self) -> None:
        import kelvorine.api

        if self._original is None:
            self._original = kelvorine.api._log_result
            self._original_hot = kelvorine.api._log_hot_call_sites
            kelvorine.api._log_result = self._log_result
            kelvorine.api._log_hot_call_sites = self._log_hot_call_sites

    def remove(self) -> None:
        import kelvorine.api

        if self._original is not None:
            kelvorine.api._log_result = self._original
            kelvorine.api._log_hot_call_sites = self._original_hot
            self._original = None

    def __enter__(self) -> "ResultRecorder":
        self.install()
        return self

    def __exit__(self, *exc_info) -> None:
        self.remove()
