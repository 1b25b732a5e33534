"""The interface between the native profiler and the user.

The native library calls back into this module through short snippets: ``_load_module``,
``_finish_job``, ``_log_result`` and ``_LOGGER``.
"""

from __future__ import annotations

import sys

from kelvorine._library import load_module as _load_native

# Imported while every profiled program starts: logging and pathlib are imported only when used.
TYPE_CHECKING = False
if TYPE_CHECKING:
    import logging
    from pathlib import Path
    from types import ModuleType
    from typing import Optional


def _make_logger() -> logging.Logger:
    import logging

    logger = logging.getLogger("kelvorine")
    if not logger.handlers:
        handler = logging.StreamHandler(sys.stderr)
        handler.setFormatter(logging.Formatter("=kelvorine= %(message)s"))
        logger.addHandler(handler)
        logger.propagate = False
    return logger


def __getattr__(name: str):
    # `_LOGGER` is made on first use, then kept as an ordinary module attribute.
    if name == "_LOGGER":
        global _LOGGER
        _LOGGER = _make_logger()
        return _LOGGER
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def _load_module(name: str) -> ModuleType:
    """Returns the native module ``name`` (``_kelvorine_setup``, ``_kelvorine_jobs``, ...)."""
    return _load_native(name)


def initialize(mode_name: str = "ParentProcessSingleJob") -> None:
    """Turns profiling on for this process (``mode_name`` names an ``InitializationMode``)."""
    setup = _load_module("_kelvorine_setup")
    setup.kelvorine_initialize(getattr(setup.InitializationMode, mode_name))


def _finish_job() -> None:
    """Finishes the running job; registered with ``atexit`` in single-job mode."""
    _load_module("_kelvorine_jobs").finish_job()


def _log_result(
    job_secs_since_epoch: float,
    job_id: Optional[str],
    download_key: Optional[str],
    decryption_key: Optional[str],
    report_path: Optional[Path],
    peak_memory_kb: int,
) -> None:
    """Tells the user, on standard error, where the report of a finished job is."""
    from kelvorine._job_results import format_size

    lines = [f"Kelvorine report for job {job_id or 'unknown'}"]
    lines.append(f"  peak memory:    {format_size(int(peak_memory_kb))}")
    if report_path is not None:
        from pathlib import Path

        index = Path(report_path) / "index.html"
        lines.append(f"  report:         {index}")
    if download_key and decryption_key:
        lines.append(f"  download key:   {download_key}")
        lines.append(f"  decryption key: {decryption_key}")
    elif report_path is None:
        lines.append("  report:         not stored (no output path and no report service)")
    sys.stderr.write("=kelvorine= " + "\n=kelvorine= ".join(lines) + "\n")
    sys.stderr.flush()
