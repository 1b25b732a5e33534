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


class ResultRecorder:
    """Replaces ``kelvorine.api._log_result`` while installed; keeps the peak memory (KiB) of each
    finished job by job id. A report that was uploaded is still announced in full: its keys are
    the only way to find it."""

    def __init__(self) -> None:
        self.peaks: dict = {}
        self._original: Optional[Callable] = None

    def _log_result(self, job_secs_since_epoch, job_id, download_key, decryption_key, report_path, peak_memory_kb):
        self.peaks[job_id] = int(peak_memory_kb)
        if download_key and decryption_key and self._original is not None:
            self._original(job_secs_since_epoch, job_id, download_key, decryption_key, report_path, peak_memory_kb)

    def install(self) -> None:
        import kelvorine.api

        if self._original is None:
            self._original = kelvorine.api._log_result
            kelvorine.api._log_result = self._log_result

    def remove(self) -> None:
        import kelvorine.api

        if self._original is not None:
            kelvorine.api._log_result = self._original
            self._original = None

    def __enter__(self) -> "ResultRecorder":
        self.install()
        return self

    def __exit__(self, *exc_info) -> None:
        self.remove()
