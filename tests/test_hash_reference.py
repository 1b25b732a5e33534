"""The expected values in the native tables of function ids and call-stack fingerprints are the
values of the independent reference implementation in tests/reference/hashes.py.

Both sides are read with the same parser: the reference prints its cases in the tables' own C++
syntax, and the rows are taken from the .cpp files (wherever they live below tests/native) with a
regular expression. The cases must be the same on both sides, and so must their values.
"""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parent
REFERENCE = TESTS / "reference" / "hashes.py"

STRING = r'"(?:[^"\\]|\\.)*"'
HEX = r"0x[0-9a-fA-F]+"
# {"file name", "function name", first line, id}
FUNCTION_ID_ROW = re.compile(rf"\{{\s*({STRING}),\s*({STRING}),\s*(-?\d+),\s*({HEX})\s*\}}")
# {"what", {at_offset(function, offset), at_line(function, line), ...}, {hash1, hash2}}
FINGERPRINT_ROW = re.compile(rf"\{{\s*{STRING},\s*\{{([^{{}}]*)\}},\s*\{{\s*({HEX}),\s*({HEX})\s*\}}\s*\}}")
CALL_SITE = re.compile(r"at_(offset|line)\(\s*(\w+)\s*,\s*(-?\w+)\s*\)")
UNKNOWN_FUNCTION_ID = (1 << 64) - 1


def c_string(literal: str) -> bytes:
    """The bytes of a C++ string literal (quotes included) with simple and hex escapes."""
    body, out, i = literal[1:-1], bytearray(), 0
    simple = {"\\": 0x5C, '"': 0x22, "'": 0x27, "n": 0x0A, "t": 0x09, "0": 0x00}
    while i < len(body):
        if body[i] != "\\":
            out += body[i].encode("utf-8")
            i += 1
        elif body[i + 1] == "x":
            digits = re.match(r"[0-9a-fA-F]+", body[i + 2 :]).group()
            out.append(int(digits, 16))
            i += 2 + len(digits)
        else:
            out.append(simple[body[i + 1]])
            i += 2
    return bytes(out)


def function_ids(text: str) -> dict:
    """(file name, function name, first line) -> id, for every row in `text`."""
    rows = {}
    for filename, function, first_line, value in FUNCTION_ID_ROW.findall(text):
        key = (c_string(filename), c_string(function), int(first_line))
        assert key not in rows, f"case {key} appears twice"
        rows[key] = int(value, 16)
    return rows


def fingerprints(text: str) -> dict:
    """((function id, kind, value), ...) -> (hash1, hash2), for every row in `text`."""
    rows = {}
    for calls, hash1, hash2 in FINGERPRINT_ROW.findall(text):
        assert CALL_SITE.sub("", calls).strip(", \n") == "", f"unreadable call sites: {calls}"
        key = tuple(
            (UNKNOWN_FUNCTION_ID if function == "UNKNOWN_FUNCTION_ID" else int(function, 0), kind, int(value, 0))
            for kind, function, value in CALL_SITE.findall(calls)
        )
        assert key not in rows, f"case {key} appears twice"
        rows[key] = (int(hash1, 16), int(hash2, 16))
    return rows


def as_hex(value) -> str:
    return ", ".join(f"0x{part:016x}" for part in (value if isinstance(value, tuple) else (value,)))


def native_test(name: str) -> str:
    (path,) = (TESTS / "native").rglob(name)
    return path.read_text(encoding="utf-8")


@pytest.fixture(scope="module")
def reference_output() -> str:
    result = subprocess.run(
        [sys.executable, str(REFERENCE)], capture_output=True, text=True, timeout=60, check=False
    )
    assert result.returncode == 0, result.stderr
    return result.stdout


@pytest.mark.parametrize(
    "name, rows",
    [("test_function_id.cpp", function_ids), ("test_fingerprint.cpp", fingerprints)],
    ids=["function-ids", "fingerprints"],
)
def test_native_table_holds_the_reference_values(reference_output, name, rows):
    expected = rows(reference_output)
    assert expected, "the reference printed no cases"
    in_table = rows(native_test(name))
    assert in_table.keys() == expected.keys(), "the two sides list different cases"
    wrong = {
        key: (f"table {as_hex(value)}", f"reference {as_hex(expected[key])}")
        for key, value in in_table.items()
        if value != expected[key]
    }
    assert wrong == {}


@pytest.mark.parametrize(
    "literal, value",
    [
        (r'""', b""),
        (r'"caf\xc3\xa9.py"', "café.py".encode()),
        (r'"\xe2\x9c\x93"', "✓".encode()),
        (r'"a\"b\\c"', b'a"b\\c'),
    ],
)
def test_string_literals_are_read_as_bytes(literal, value):
    assert c_string(literal) == value
