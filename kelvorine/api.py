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
    # `_finish_job`, the exit hook of single-job mode, finishes the running job. It is the native
    # function itself: a Python frame of ours at exit could be cut short by a signal's exception
    # (a Ctrl-C while the report is written) before the job is finished.
    if name == "_finish_job":
        return _load_module("_kelvorine_jobs").finish_job_at_exit
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def _load_module(name: str) -> ModuleType:
    """Returns the native module ``name`` (``_kelvorine_setup``, ``_kelvorine_jobs``, ...)."""
    return _load_native(name)


# Whether initialize has turned profiling on in this process image (a forked child inherits it:
# the fork handler initialises the child).
_initialized = False


def initialize(mode_name: str = "ParentProcessSingleJob") -> None:
    """Turns profiling on for this process (``mode_name`` names an ``InitializationMode``).

    Profiling is turned on once per process image: when it is on already (a program that runs
    under ``kelvorine run`` calls this as well), the call does nothing.
    """
    global _initialized
    if _initialized:
        return
    setup = _load_module("_kelvorine_setup")
    setup.kelvorine_initialize(getattr(setup.InitializationMode, mode_name))
    _initialized = True
    if _load_module("_kelvorine_jobs").is_parent_process():
        from kelvorine import _exec

        _exec.end_the_run_before_exec()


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


def _log_hot_call_sites(hot_call_sites: dict) -> None:
    """Tells the user, under the lines of ``_log_result``, which call sites held the most memory at
    the peak and which were seen most often on a CPU and waiting."""
    from kelvorine._job_results import format_hot_call_sites, uses_colour

    lines = format_hot_call_sites(hot_call_sites, uses_colour(sys.stderr))
    sys.stderr.write("=kelvorine= " + "\n=kelvorine= ".join(lines) + "\n")
    sys.stderr.flush()
