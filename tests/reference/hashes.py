#!/usr/bin/env python3
"""Reference values for the native tests of function ids and call-stack fingerprints.

A second implementation of the two fixed-key hashes, written with Python's arbitrary-precision
integers straight from the hashes' definitions (128-bit products, explicit masking to 64 bits,
byte slicing for the string reads), sharing no code with the C++ one. It prints the cases of the
tables in tests/native/.../test_function_id.cpp and test_fingerprint.cpp, row by row in the
tables' own syntax, with the values this implementation computes:

    python3 tests/reference/hashes.py

tests/test_hash_reference.py runs it and checks that the C++ tables hold the same values.
"""

from __future__ import annotations

MASK64 = (1 << 64) - 1
M = 0x5851F42D4C957F2D
UNKNOWN_FUNCTION_ID = MASK64


def folded_multiply(a: int, b: int) -> int:
    """High and low 64-bit halves of the full 128-bit product a * b, xor-ed."""
    product = a * b
    return (product >> 64) ^ (product & MASK64)


def rotate_left(value: int, count: int) -> int:
    count %= 64
    return ((value << count) | (value >> (64 - count))) & MASK64


def finish(buffer: int, pad: int) -> int:
    return rotate_left(folded_multiply(buffer, pad), buffer % 64)


def little_endian(data: bytes) -> int:
    return int.from_bytes(data, "little")


# ---- Function ids: file name, function name and first line -------------------------------------

ID_BUFFER = 0x1094870BAAA2BDA1
ID_PAD = 0x83D8E29A220A342B
ID_KEY_0 = 0xE4A8E1028A7BECFC
ID_KEY_1 = 0x24E8824DF59A666F


def function_id(filename: bytes, function: bytes, first_line: int) -> int:
    buffer = ID_BUFFER

    def mix(a: int, b: int) -> None:
        nonlocal buffer
        combined = folded_multiply(a ^ ID_KEY_0, b ^ ID_KEY_1)
        buffer = rotate_left(((buffer + ID_PAD) & MASK64) ^ combined, 23)

    for text in (filename, function):
        n = len(text)
        buffer = ((buffer + n) * M) & MASK64
        if n >= 17:
            mix(little_endian(text[n - 16 : n - 8]), little_endian(text[n - 8 :]))
            start = 0
            while n - start > 16:
                mix(little_endian(text[start : start + 8]), little_endian(text[start + 8 : start + 16]))
                start += 16
        elif n >= 9:
            mix(little_endian(text[:8]), little_endian(text[n - 8 :]))
        elif n >= 4:
            mix(little_endian(text[:4]), little_endian(text[n - 4 :]))
        elif n >= 2:
            mix(little_endian(text[:2]), text[n - 1])
        elif n == 1:
            mix(text[0], text[0])
        else:
            mix(0, 0)
        buffer = folded_multiply(buffer ^ 0xFF, M)
    buffer = folded_multiply(buffer ^ (first_line % (1 << 32)), M)
    return finish(buffer, ID_PAD)


# ---- Call-stack fingerprints: (function id, line kind, value) per call site, outermost first ----

HASH1_START = (0x439047E8A77DC78F, 0x9950CB8ED7069F16)  # (buffer, pad)
HASH2_START = (0x183FF0842396D674, 0xC385539C82F068EF)
LINE_KINDS = {"line": 0, "offset": 1}  # LineNumber, BytecodeIndex


def fingerprint(calls: list[tuple[int, str, int]]) -> tuple[int, int]:
    words = [len(calls)]
    for function, kind, value in calls:
        words += [function, LINE_KINDS[kind], value % (1 << 32)]  # the 32-bit value's bits
    hashes = []
    for buffer, pad in (HASH1_START, HASH2_START):
        for word in words:
            buffer = folded_multiply(buffer ^ word, M)
        hashes.append(finish(buffer, pad))
    return hashes[0], hashes[1]


# ---- The cases of the native tables ------------------------------------------------------------

# File names through every length class of the string absorption: 0, 1, 2-3, 4-8, 9-16, and above
# 16 with zero, one and two whole 16-byte blocks before the tail.
FUNCTION_ID_CASES = [
    ("", "run", 17),
    ("/", "run", 17),
    ("/u", "run", 17),
    ("/us", "run", 17),
    ("/usr", "run", 17),
    ("/usr/lib", "run", 17),
    ("/usr/lib/", "run", 17),
    ("/usr/lib/python3", "run", 17),
    ("/usr/lib/python3.", "run", 17),
    ("/usr/lib/python3.11/site-package", "run", 17),
    ("/usr/lib/python3.11/site-packages", "run", 17),
    ("/usr/lib/python3.11/site-packages/pkg/mo", "run", 17),
    ("test", "func", 1),
    ("lib.so", "non-python-thread", 0),
    ("a.py", "", -1),
    ("", "<module>", 2147483647),
    ("café.py", "✓", 3),
]

FINGERPRINT_CASES = [
    ("empty stack", []),
    ("unknown function at line 0", [(UNKNOWN_FUNCTION_ID, "line", 0)]),
    ("two frames, negative offset", [(0x1234, "offset", 10), (0xDEADBEEF, "offset", -2)]),
    ("line 12", [(7, "line", 12)]),
    ("offset 12", [(7, "offset", 12)]),
    ("three frames", [(1, "offset", 2), (3, "offset", 4), (5, "offset", 6)]),
]


def c_string(text: str) -> str:
    """A C++ string literal of the UTF-8 bytes of `text`."""
    out = []
    escaped = False  # a hex digit right after a \x escape would extend it
    for byte in text.encode("utf-8"):
        char = chr(byte)
        if byte >= 0x80 or byte < 0x20 or char in '"\\' or (escaped and char in "0123456789abcdefABCDEF"):
            out.append(f"\\x{byte:02x}")
            escaped = True
        else:
            out.append(char)
            escaped = False
    return '"' + "".join(out) + '"'


def c_function_id(value: int) -> str:
    if value == UNKNOWN_FUNCTION_ID:
        return "UNKNOWN_FUNCTION_ID"
    return str(value) if value < 0x100 else f"0x{value:x}"


def main() -> None:
    print("// test_function_id.cpp: {filename, function, first_line, expected id}")
    for filename, function, first_line in FUNCTION_ID_CASES:
        value = function_id(filename.encode("utf-8"), function.encode("utf-8"), first_line)
        print(f"{{{c_string(filename)}, {c_string(function)}, {first_line}, 0x{value:016x}}},")
    print("// test_fingerprint.cpp: {what, calls, {hash1, hash2}}")
    for what, calls in FINGERPRINT_CASES:
        sites = ", ".join(f"at_{kind}({c_function_id(function)}, {value})" for function, kind, value in calls)
        hash1, hash2 = fingerprint(calls)
        print(f"{{{c_string(what)}, {{{sites}}}, {{0x{hash1:016x}, 0x{hash2:016x}}}}},")


if __name__ == "__main__":
    main()
