"""Kelvorine in Jupyter: a kernel that runs under the profiler, and the ``%%kelvorine`` cell magic.

``kelvorine jupyter-kernel install`` registers the kernel "Python 3.11 with Kelvorine": the IPython
kernel started by ``kelvorine run --multiple-jobs`` with this module loaded as an extension. In it,
a cell that starts with ``%%kelvorine`` runs as one profiling job and shows its report below it.

The report page links its flamegraphs as files beside it, which a notebook page can't reach (the
kernel's temporary directory is not served, and the kernel may run on another machine than the
browser). So the magic shows a copy of the page in a sandboxed ``<iframe srcdoc>`` with the graphs
inlined as ``data:`` URLs: it works in every frontend, is kept in the saved notebook, and can't
touch the notebook page.
"""

from __future__ import annotations

import ast
import base64
import html
import json
import os
import re
import shutil
import sys
import tempfile
from pathlib import Path
from typing import Optional

from kelvorine._job_results import format_size

KERNEL_NAME = "kelvorine"
DISPLAY_NAME = "Python 3.11 with Kelvorine"
EXTENSION = "kelvorine.jupyter"
INSTALL_COMMAND = "kelvorine jupyter-kernel install"
# The inline copy of a report is left out (the text summary stays) past this size.
MAX_INLINE_BYTES = 32 * 1024 * 1024
FRAME_HEIGHT_PX = 720
_INLINED_TYPES = {".svg": "image/svg+xml", ".png": "image/png"}


def kernel_argv(python: str = sys.executable) -> list[str]:
    """The command line of the kernel: ipykernel under the profiler, jobs left to the cell magic."""
    return [
        python,
        "-m",
        "kelvorine",
        "run",
        "--multiple-jobs",
        "-m",
        "ipykernel_launcher",
        "-f",
        "{connection_file}",
        f"--IPKernelApp.extensions={EXTENSION}",
    ]


def kernel_spec(python: str = sys.executable) -> dict:
    return {
        "argv": kernel_argv(python),
        "display_name": DISPLAY_NAME,
        "language": "python",
        "interrupt_mode": "signal",
        "metadata": {"debugger": False},
    }


# --- `kelvorine jupyter-kernel` ----------------------------------------------------------------


def _usage_error(message: str) -> Exception:
    from kelvorine._cli import UsageError

    return UsageError(message)


def _parser():
    from kelvorine._cli import Parser

    parser = Parser(
        prog="kelvorine jupyter-kernel",
        description=f'Manage the Jupyter kernel "{DISPLAY_NAME}", in which the %%kelvorine cell magic '
        "profiles one cell.",
    )
    sub = parser.add_subparsers(dest="action", metavar="{install,uninstall}")
    install = sub.add_parser("install", help="register the kernel with Jupyter")
    where = install.add_mutually_exclusive_group()
    where.add_argument("--user", action="store_true", help="for the current user (the default)")
    where.add_argument("--sys-prefix", action="store_true", help=f"in this Python environment ({sys.prefix})")
    where.add_argument("--prefix", metavar="DIR", help="below DIR (DIR/share/jupyter/kernels)")
    install.add_argument("--name", default=KERNEL_NAME, help=f"the kernel's name (default: {KERNEL_NAME})")
    uninstall = sub.add_parser("uninstall", help="remove the kernel")
    uninstall.add_argument("--name", default=KERNEL_NAME, help=f"the kernel's name (default: {KERNEL_NAME})")
    return parser


def _kernel_spec_manager():
    try:
        from jupyter_client.kernelspec import KernelSpecManager
    except ImportError:
        raise _usage_error(
            "jupyter_client is not installed in this Python environment: pip install ipykernel"
        ) from None
    return KernelSpecManager()


def install_kernel(name: str = KERNEL_NAME, user: bool = True, prefix: Optional[str] = None) -> str:
    """Registers the kernel; returns the directory of its kernelspec."""
    import importlib.util

    if importlib.util.find_spec("ipykernel") is None:
        raise _usage_error("ipykernel is not installed in this Python environment: pip install ipykernel")
    manager = _kernel_spec_manager()
    with tempfile.TemporaryDirectory() as source:
        with open(os.path.join(source, "kernel.json"), "w", encoding="utf-8") as spec:
            json.dump(kernel_spec(), spec, indent=1)
        try:
            from ipykernel.kernelspec import RESOURCES

            for logo in ("logo-32x32.png", "logo-64x64.png", "logo-svg.svg"):
                if os.path.isfile(os.path.join(RESOURCES, logo)):
                    shutil.copy(os.path.join(RESOURCES, logo), source)
        except ImportError:
            pass
        try:
            return manager.install_kernel_spec(source, kernel_name=name, user=user and prefix is None, prefix=prefix)
        except ValueError as error:  # an invalid kernel name
            raise _usage_error(str(error)) from None
        except OSError as error:
            raise _usage_error(f"cannot install the kernel: {error}") from None


def main(argv: list[str]) -> int:
    parser = _parser()
    if any(token in ("-h", "--help") for token in argv):
        parser.parse_args(argv)  # prints the help of the subcommand named, and exits
    namespace = parser.parse_args(argv)
    if namespace.action is None:
        parser.print_help()
        return 2
    if namespace.action == "install":
        prefix = sys.prefix if namespace.sys_prefix else namespace.prefix
        directory = install_kernel(namespace.name, user=prefix is None, prefix=prefix)
        print(f'Installed the kernel "{DISPLAY_NAME}" ({namespace.name}) in {directory}')
        print("Choose it in Jupyter (Kernel > Change Kernel), then start a cell with %%kelvorine to profile it.")
        return 0
    manager = _kernel_spec_manager()
    try:
        manager.remove_kernel_spec(namespace.name)
    except KeyError:
        raise _usage_error(f"no kernel named {namespace.name!r} is installed") from None
    print(f"Removed the kernel {namespace.name}")
    return 0


# --- The cell magic -------------------------------------------------------------------------


def load_ipython_extension(ipython) -> None:
    ipython.register_magic_function(_kelvorine_cell_magic, magic_kind="cell", magic_name="kelvorine")


def _profiler_problem() -> Optional[str]:
    """Why a cell can't be profiled in this kernel, or None when it can."""
    switch = (
        f'Switch to the kernel "{DISPLAY_NAME}" (Kernel > Change Kernel); to install it, run '
        f"`{INSTALL_COMMAND}` in a terminal, in the Python environment of this notebook."
    )
    if "_kelvorine_setup" not in sys.modules:
        return f"This kernel is not profiled by Kelvorine, so %%kelvorine can't profile this cell. {switch}"
    jobs = _jobs()
    if not jobs.is_parent_process():
        return f"This kernel was started by a profiled process and can't run jobs of its own. {switch}"
    if jobs.job_status().get("in_job"):
        return (
            "This kernel is profiled as a single job (`kelvorine run` without --multiple-jobs), so "
            f"%%kelvorine can't profile one cell. {switch}"
        )
    return None


def _jobs():
    from kelvorine.api import _load_module

    return _load_module("_kelvorine_jobs")


def _cell_number(shell) -> int:
    """The execution count of the running cell, as its "In [n]" shows it (IPython counts the next
    cell from when this one starts, or from when it ends, depending on its version)."""
    result = getattr(shell.displayhook, "exec_result", None)
    number = getattr(result, "execution_count", None)
    return number if isinstance(number, int) else shell.execution_count


def _compile_cell(shell, cell: str, number: int):
    """The cell's code as IPython compiles a cell of its own: transformed (magics, shell escapes),
    named with the cell's file name (shown as "Cell In[n]" by the notebook) and, when the last
    statement is an expression, that statement apart so that its value is displayed."""
    transformed = shell.transform_cell(cell)
    name = shell.compile.cache(transformed, number, raw_code=cell)
    tree = shell.transform_ast(shell.compile.ast_parse(transformed, filename=name))
    body = list(tree.body)
    last = None
    if body and isinstance(body[-1], ast.Expr) and shell.ast_node_interactivity != "none":
        last = shell.compile(ast.Interactive([body.pop()]), name, "single")
    return shell.compile(ast.Module(body, type_ignores=[]), name, "exec"), last


def __magic_kelvorine_profile(code, last, global_ns, local_ns) -> None:
    # The profiler cuts call stacks at a function of this name: the graphs start here, without the
    # kernel's own frames.
    exec(code, global_ns, local_ns)
    if last is not None:
        exec(last, global_ns, local_ns)


def _run(shell, compiled) -> None:
    code, last = compiled
    __magic_kelvorine_profile(code, last, shell.user_global_ns, shell.user_ns)


def _kelvorine_cell_magic(line: str, cell: str) -> None:
    """Profiles this cell with Kelvorine and shows its report below it: where the time went and
    where the memory at its peak was allocated."""
    from IPython import get_ipython
    from IPython.display import display

    shell = get_ipython()
    number = _cell_number(shell)
    compiled = _compile_cell(shell, cell, number)  # a syntax error shows before anything runs
    problem = _profiler_problem()
    if problem is not None:
        problem += " The cell runs unprofiled."
        display({"text/plain": problem, "text/html": f"<p><b>Kelvorine:</b> {html.escape(problem)}</p>"}, raw=True)
        _run(shell, compiled)
        return

    from kelvorine._job_results import ResultRecorder

    jobs = _jobs()
    job_id = f"cell {number}"
    directory = Path(tempfile.mkdtemp(prefix=f"kelvorine-cell-{number}-"))  # owner-only
    try:
        jobs.start_job(job_id, str(directory))
    except RuntimeError as error:  # a job the program started itself is still running
        directory.rmdir()
        display({"text/plain": f"Kelvorine: the cell runs unprofiled: {error}"}, raw=True)
        _run(shell, compiled)
        return
    peak_kb = 0
    try:
        _run(shell, compiled)
    finally:
        try:
            peak_kb = int(jobs.job_status().get("peak_memory_kb", 0))
        finally:
            with ResultRecorder() as results:
                jobs.finish_job()
            peak_kb = results.peaks.get(job_id, peak_kb)
            # The report shows even when the cell raised: the exception follows it.
            display(report_bundle(job_id, directory, peak_kb), raw=True)


def report_bundle(job_id: str, directory: Path, peak_kb: int) -> dict:
    """The display data of a finished cell's report: a text summary, and the page inline."""
    index = directory / "index.html"
    summary = f"Kelvorine: {job_id}: peak memory {format_size(peak_kb)}"
    text = f"{summary}; report: {index}"
    if not index.is_file():
        text += " (not written)"
        return {"text/plain": text, "text/html": f"<p>{html.escape(text)}</p>"}
    page = inline_page(directory)
    if page is None or len(page) > MAX_INLINE_BYTES:
        return {"text/plain": text, "text/html": f"<p>{html.escape(text)} (too large to show here)</p>"}
    frame = (
        f'<iframe class="kelvorine-report" title="Kelvorine report: {html.escape(job_id)}" '
        f'sandbox="allow-scripts allow-popups" allowfullscreen '
        f'style="width: 100%; height: {FRAME_HEIGHT_PX}px; border: 1px solid #ccc" '
        f'srcdoc="{html.escape(page, quote=True)}"></iframe>'
    )
    return {"text/plain": text, "text/html": f"<p>{html.escape(text)}</p>\n{frame}"}


# Relative references to pictures and embedded documents: data="x.svg", src="dir/y.png".
_REFERENCE = re.compile(r"""\b(data|src)=(["'])([^"'<>:?#]+)\2""")
_CSP_SOURCES = re.compile(r"\b((?:img|object|frame)-src)\b")
# Opens the sections of the memory and the runtime flamegraphs (or of the first graph) while the
# page loads, so that they load with it; once loaded, scrolls the frame, and only the frame, to the
# memory graph's section, below the timeline's sticky header; again once the page's own scripts
# have settled its layout, unless the reader has scrolled since.
_SHOW_GRAPHS = (
    "<script>(function () {"
    " var graphs = ['peak-memory-svg', 'performance-svg'].map(function (id) { return document.getElementById(id); })"
    ".filter(Boolean); if (!graphs.length) graphs = Array.prototype.slice.call(document.querySelectorAll('object'), 0, 1);"
    " if (!graphs.length) return;"
    " var sections = graphs.map(function (graph) { var s = graph.closest('details') || graph; s.open = true; return s; });"
    " function show() {"
    " var top = sections[0].getBoundingClientRect().top + window.scrollY - 8;"
    " var header = document.querySelector('.timeline-header');"
    " if (header) top -= header.getBoundingClientRect().height;"
    " window.scrollTo(0, top); return window.scrollY; }"
    " addEventListener('load', function () { var shown = show();"
    " setTimeout(function () { if (window.scrollY === shown) show(); }, 400); }); })();</script>"
)


def inline_page(directory: Path) -> Optional[str]:
    """index.html of the report in `directory`, standing on its own: the pictures and graphs it
    references inside the directory become data: URLs, which its content security policy then
    allows (a graph in an <object> is a nested document: frame-src as well as object-src)."""
    root = directory.resolve()
    try:
        page = (root / "index.html").read_text(encoding="utf-8")
    except (OSError, UnicodeDecodeError):
        return None

    def file_of(reference: str) -> Optional[Path]:
        target = (root / html.unescape(reference)).resolve()
        if target.suffix.lower() not in _INLINED_TYPES or not target.is_relative_to(root) or not target.is_file():
            return None
        return target

    def data_url(target: Path, content: bytes) -> str:
        encoded = base64.b64encode(content).decode("ascii")
        return f"data:{_INLINED_TYPES[target.suffix.lower()]};base64,{encoded}"

    def inline(match: re.Match) -> str:
        attribute, quote, reference = match.groups()
        target = file_of(reference)
        if target is None:
            return match.group(0)
        return f"{attribute}={quote}{data_url(target, target.read_bytes())}{quote}"

    page = _REFERENCE.sub(inline, page)
    page = re.sub(
        r'(<meta http-equiv="Content-Security-Policy" content=")([^"]*)"',
        lambda m: m.group(1) + _CSP_SOURCES.sub(r"\1 data:", m.group(2)) + '"',
        page,
        count=1,
    )
    closing = page.rfind("</body>")
    return page[:closing] + _SHOW_GRAPHS + page[closing:] if closing >= 0 else page + _SHOW_GRAPHS
