"""``kelvorine flamegraph``: render a folded-stack profile (such as a report's ``.prof`` file) as an
interactive SVG flamegraph, with the same renderer the reports use.

    kelvorine flamegraph FILE.prof -o FILE.svg [--title T] [--reverse] [--inverted] [--flamechart]
                         [--count-name N] ...
"""

from __future__ import annotations

import argparse
import ctypes
import os
import re
import sys
from pathlib import Path
from typing import List, Optional, Sequence

from kelvorine._cli import Parser, UsageError

PROG = "kelvorine flamegraph"

_ERROR_BUFFER_SIZE = 4096


def _parser() -> Parser:
    parser = Parser(
        prog=PROG,
        description="Render folded stacks (one 'frame;frame;frame amount' per line) as an SVG flamegraph.",
    )
    parser.add_argument("input", metavar="FILE.prof", help="folded-stack input")
    parser.add_argument("-o", "--output", metavar="FILE.svg", required=True, help="where to write the SVG")
    parser.add_argument("--title", help="title shown above the graph")
    parser.add_argument("--subtitle", help="second line below the title")
    parser.add_argument("--count-name", metavar="N", help='unit of the amounts (default "samples")')
    parser.add_argument("--reverse", action="store_true", help="callees at the root: merge all calls of a function")
    parser.add_argument("--inverted", action="store_true", help="root at the top (icicle graph)")
    parser.add_argument("--flamechart", action="store_true", help="keep the input order (time), last line first")
    parser.add_argument("--no-sort", action="store_true", help="keep the input order, first line first")
    parser.add_argument("--colors-by-width", action="store_true", help="the wider the frame, the redder")
    parser.add_argument("--width", type=int, metavar="PX", help="image width in pixels (default 1200)")
    parser.add_argument("--min-width", type=float, metavar="PX", help="leave out frames narrower than this")
    parser.add_argument("--font-type", metavar="FAMILY", help="font family of the labels")
    parser.add_argument("--font-size", type=int, metavar="PX", help="font size of the labels")
    parser.add_argument("--frame-height", type=int, metavar="PX", help="height of one frame")
    parser.add_argument("--background", metavar="#RRGGBB", help="flat background colour instead of the gradient")
    parser.add_argument(
        "--frame-attributes",
        metavar="FILE",
        help="table of extra SVG attributes: lines 'function<TAB>name=value<TAB>...'",
    )
    parser.add_argument("--pretty", action="store_true", help="indent the SVG, one element per line")
    return parser


def _single_line(value: str, what: str) -> str:
    if "\n" in value or "\r" in value:
        raise UsageError(f"{what} must be a single line")
    return value


def _options_text(args: argparse.Namespace) -> str:
    """The renderer's "key=value" option lines."""
    lines: List[str] = []

    def put(key: str, value: object) -> None:
        lines.append(f"{key}={value}")

    if args.title is not None:
        put("title", _single_line(args.title, "--title"))
    if args.subtitle is not None:
        put("subtitle", _single_line(args.subtitle, "--subtitle"))
    if args.count_name is not None:
        put("count_name", _single_line(args.count_name, "--count-name"))
    for flag, key in (
        ("reverse", "reverse"),
        ("inverted", "inverted"),
        ("flamechart", "flamechart"),
        ("no_sort", "no_sort"),
        ("colors_by_width", "color_diffusion"),
        ("pretty", "pretty"),
    ):
        if getattr(args, flag):
            put(key, 1)
    for attr, key in (
        ("width", "image_width"),
        ("min_width", "min_width"),
        ("font_size", "font_size"),
        ("frame_height", "frame_height"),
    ):
        value = getattr(args, attr)
        if value is not None:
            if value < 0:
                raise UsageError(f"--{attr.replace('_', '-')} must not be negative")
            put(key, value)
    if args.font_type is not None:
        put("font_type", _single_line(args.font_type, "--font-type"))
    if args.background is not None:
        if not re.fullmatch(r"#[0-9a-fA-F]{6}", args.background):
            raise UsageError("--background must look like #RRGGBB")
        put("background", args.background)
    if args.frame_attributes is not None:
        try:
            table = Path(args.frame_attributes).read_text(encoding="utf-8")
        except (OSError, UnicodeDecodeError) as e:
            raise UsageError(f"cannot read {args.frame_attributes}: {getattr(e, 'strerror', None) or e}")
        for row in table.splitlines():
            if row.strip():
                put("frame_attribute", row)
    return "\n".join(lines) + "\n"


def _library_path() -> str:
    from kelvorine import _library

    return _library.render_library_path()


def _render(input_path: str, output_path: str, options: str) -> Optional[str]:
    """Renders through the native library; returns the error message, or None on success."""
    library = ctypes.CDLL(_library_path())
    render = library.kelvorine_render_flamegraph
    render.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t]
    render.restype = ctypes.c_int
    error = ctypes.create_string_buffer(_ERROR_BUFFER_SIZE)
    status = render(
        os.fsencode(input_path), os.fsencode(output_path), options.encode("utf-8"), error, _ERROR_BUFFER_SIZE
    )
    if status == 0:
        return None
    return error.value.decode("utf-8", errors="replace") or "rendering failed"


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Entry point of ``kelvorine flamegraph``; returns the exit status."""
    try:
        args = _parser().parse_args(list(sys.argv[1:] if argv is None else argv))
        options = _options_text(args)
    except UsageError as e:
        print(f"{PROG}: error: {e}", file=sys.stderr)
        return 1
    try:
        message = _render(args.input, args.output, options)
    except (OSError, AttributeError) as e:  # library missing or without the entry point
        message = f"cannot load the Kelvorine native library: {e}"
    if message is not None:
        print(f"{PROG}: error: {message.splitlines()[0] if message else message}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
