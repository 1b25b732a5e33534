"""``kelvorine unpack``: open a report archive with its key.

    kelvorine unpack ARCHIVE -o DIR --key KEY
    kelvorine unpack ARCHIVE -o DIR --key -          (the key from standard input)
    KELVORINE_REPORT_KEY=KEY kelvorine unpack ARCHIVE -o DIR

The archive is opened through the small `_kelvorine_report_store` module, never through the profiler's
preloaded library. Entries are untrusted: only regular files are written, all inside DIR.
"""

from __future__ import annotations

import getpass
import os
import sys
from types import ModuleType
from typing import Optional, Sequence

from kelvorine._cli import Parser, UsageError

PROG = "kelvorine"
KEY_VARIABLE = "KELVORINE_REPORT_KEY"

# Texts of a failed authentication; a wrong key is the usual cause.
_DECRYPTION_FAILURES = ("decryption failure", "decryption failure, last chunk")


def _parser() -> Parser:
    parser = Parser(
        prog=f"{PROG} unpack",
        description="Decrypt and unpack a report archive into a directory.",
        epilog=f"The key can also come from the environment variable {KEY_VARIABLE}, which keeps it out "
        "of the shell history, as does --key - (read from standard input).",
    )
    parser.add_argument("archive", metavar="ARCHIVE", help="the report archive")
    parser.add_argument("-o", "--output", metavar="DIR", required=True, help="directory that receives the report")
    parser.add_argument("--key", metavar="KEY", help='the report key, or "-" to read it from standard input')
    return parser


def _archive_module() -> ModuleType:
    try:
        from kelvorine import _kelvorine_report_store

        return _kelvorine_report_store
    except ImportError:
        pass
    # From a source checkout: the installed copy of the module.
    from kelvorine import _library

    return _library.load_extension("kelvorine._kelvorine_report_store", _library.report_store_module_path())


def _key(option: Optional[str]) -> str:
    if option == "-":
        if sys.stdin is None:
            raise UsageError("--key -: there is no standard input to read the key from")
        key = getpass.getpass("Report key: ") if sys.stdin.isatty() else sys.stdin.readline()
    elif option is not None:
        key = option
    else:
        key = os.environ.get(KEY_VARIABLE, "")
    key = key.strip()
    if not key:
        raise UsageError(f"the report key is missing: give --key KEY, --key - (standard input) or set {KEY_VARIABLE}")
    return key


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Entry point of ``kelvorine unpack``; returns the exit status."""
    try:
        args = _parser().parse_args(list(sys.argv[1:] if argv is None else argv))
        key = _key(args.key)
    except UsageError as error:
        print(f"{PROG}: error: {error}", file=sys.stderr)
        return 2
    try:
        archive = _archive_module()
    except (ImportError, OSError) as error:
        print(f"{PROG}: error: cannot load the Kelvorine archive module: {error}", file=sys.stderr)
        return 1
    try:
        files, skipped = archive.unpack(args.archive, key, args.output)
    except archive.ArchiveError as error:
        message = str(error)
        if message in _DECRYPTION_FAILURES:
            message += " (wrong key, or a damaged or truncated archive)"
        print(f"{PROG}: error: cannot unpack {args.archive}: {message}", file=sys.stderr)
        return 1
    if skipped:
        shown = ", ".join(repr(name) for name in skipped[:5]) + (", ..." if len(skipped) > 5 else "")
        print(
            f"{PROG}: warning: skipped {len(skipped)} entries that are not regular files inside the destination: {shown}",
            file=sys.stderr,
        )
    print(f"Unpacked {files} file{'s' if files != 1 else ''} into {args.output}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
