"""`kelvorine unpack` and the report archive seen from outside: round trips, what a decrypted archive
holds (a standard zstd frame of a standard tar stream), hostile entries, and bad input."""

from __future__ import annotations

import io
import os
import random
import subprocess
import sys
import tarfile
from pathlib import Path

import pytest

from conftest import clean_environment, kelvorine_command, run_process

from kelvorine import _kelvorine_report_store as archive  # noqa: E402

REPORT = {
    "index.html": b"<!doctype html><title>report</title>" * 50,
    "peak-memory.svg": b"<svg xmlns='http://www.w3.org/2000/svg'></svg>\n" * 400,
    "performance/timeline-1.svg": bytes(range(256)) * 9,
    "empty.prof": b"",
    "peak-memory.prof": random.Random(7).randbytes(3000),  # incompressible: the archive spans chunks
}

MAGIC = b"ZEB1"


@pytest.fixture
def key() -> str:
    return archive.generate_key()


@pytest.fixture
def report_archive(tmp_path: Path, key: str) -> Path:
    """An archive of REPORT written by the archiver."""
    path = tmp_path / "report.zeb"
    archive.pack(str(path), key, list(REPORT.items()))
    return path


def unpack(tmp_path: Path, args, env=None, stdin=None, **kwargs) -> subprocess.CompletedProcess:
    return run_process(
        [*kelvorine_command(), "unpack", *map(str, args)],
        env=clean_environment(tmp_path, env),
        cwd=tmp_path,
        stdin=stdin,
        **kwargs,
    )


def tree(root: Path) -> dict:
    """Every file, directory and link below `root`, by relative path."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = Path(dirpath) / name
            kind = "link" if path.is_symlink() else "dir" if path.is_dir() else "file"
            found[str(path.relative_to(root))] = kind
    return found


def sealed(key: str, payload: bytes) -> bytes:
    """A whole archive file around `payload` (the compressed tar stream)."""
    return MAGIC + archive.encrypt(key, payload)


def zstd(data: bytes, *args: str) -> bytes:
    return subprocess.run(["zstd", "-q", "-c", *args], input=data, capture_output=True, check=True).stdout


@pytest.mark.parametrize("key_from", ["option", "environment", "stdin"])
def test_archive_round_trips_through_unpack(tmp_path, key, report_archive, key_from):
    out = tmp_path / "out"
    args, env, stdin = [report_archive, "-o", out], None, None
    if key_from == "option":
        args += ["--key", key]
    elif key_from == "environment":
        env = {"KELVORINE_REPORT_KEY": key}
    else:
        args += ["--key", "-"]
        stdin = key + "\n"
    result = unpack(tmp_path, args, env=env, stdin=stdin)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == f"Unpacked {len(REPORT)} files into {out}"
    assert result.stderr == ""
    assert {path: (out / path).read_bytes() for path in REPORT} == REPORT
    assert tree(out) == {**{path: "file" for path in REPORT}, "performance": "dir"}


def test_decrypted_archive_is_a_standard_zstd_frame_of_a_standard_tar(tmp_path, key, report_archive):
    data = report_archive.read_bytes()
    assert data[:4] == MAGIC
    payload = archive.decrypt(key, data[4:])
    assert len(data) == 4 + len(payload) + 16 * -(-len(payload) // 1000)
    tar_stream = zstd(payload, "-d")
    tar_file = tmp_path / "report.tar"
    tar_file.write_bytes(tar_stream)
    listed = subprocess.run(["tar", "-tf", tar_file], capture_output=True, text=True, check=True)
    assert listed.stdout.splitlines() == list(REPORT)
    for path, contents in REPORT.items():
        extracted = subprocess.run(["tar", "-xOf", tar_file, path], capture_output=True, check=True)
        assert extracted.stdout == contents
    assert len(tar_stream) % 512 == 0 and tar_stream[-1024:] == bytes(1024)


def hostile_tar(tmp_path: Path, tar_format: int) -> bytes:
    """A tar stream whose entries try to leave the destination in every way a tar can."""
    outside = tmp_path / "outside"
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tar_format) as tar:

        def add(name: str, data: bytes = b"", **fields) -> None:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            for field, value in fields.items():
                setattr(info, field, value)
            tar.addfile(info, io.BytesIO(data))

        add("ok.txt", b"fine")
        add("../escape.txt", b"dot-dot")
        add("sub/../../escape2.txt", b"dot-dot in the middle")
        add(str(outside / "absolute.txt"), b"absolute")  # lands inside, with its root dropped
        add("link", type=tarfile.SYMTYPE, linkname=str(outside))
        add("link/through-link.txt", b"through a symlink entry")
        add("hard", type=tarfile.LNKTYPE, linkname="ok.txt")
        add("fifo", type=tarfile.FIFOTYPE)
        add("device", type=tarfile.CHRTYPE, devmajor=1, devminor=3)
        add("dir", type=tarfile.DIRTYPE, mode=0o777)
        add("x" * 150 + "/long.txt", b"a long name")
    return buffer.getvalue()


# The long name travels as a GNU long-name entry, a POSIX extended header, or the ustar prefix.
@pytest.mark.parametrize("tar_format", [tarfile.GNU_FORMAT, tarfile.PAX_FORMAT, tarfile.USTAR_FORMAT],
                         ids=["gnu", "pax", "ustar"])
def test_hostile_entries_extract_nothing_outside_the_destination(tmp_path, key, tar_format):
    (tmp_path / "outside").mkdir()
    archive_file = tmp_path / "hostile.zeb"
    archive_file.write_bytes(sealed(key, zstd(hostile_tar(tmp_path, tar_format), "-19")))
    out = tmp_path / "work" / "out"
    result = unpack(tmp_path, [archive_file, "-o", out, "--key", key])
    assert result.returncode == 0, result.stderr
    assert "skipped 7 entries that are not regular files inside the destination" in result.stderr
    absolute = str(tmp_path / "outside" / "absolute.txt").lstrip("/")
    assert tree(tmp_path / "outside") == {}
    assert tree(tmp_path / "work") == {
        **{str(Path("out", *Path(absolute).parts[: i + 1])): "dir" for i in range(len(Path(absolute).parts) - 1)},
        "out": "dir",
        "out/ok.txt": "file",
        f"out/{absolute}": "file",
        "out/link": "dir",
        "out/link/through-link.txt": "file",
        "out/" + "x" * 150: "dir",
        "out/" + "x" * 150 + "/long.txt": "file",
    }
    assert (out / "link" / "through-link.txt").read_bytes() == b"through a symlink entry"
    assert not (tmp_path / "escape.txt").exists() and not (tmp_path / "work" / "escape.txt").exists()


def test_an_existing_link_at_a_target_is_replaced_not_written_through(tmp_path, key, report_archive):
    victim = tmp_path / "victim.txt"
    victim.write_bytes(b"untouched")
    out = tmp_path / "out"
    out.mkdir()
    (out / "index.html").symlink_to(victim)
    result = unpack(tmp_path, [report_archive, "-o", out, "--key", key])
    assert result.returncode == 0, result.stderr
    assert victim.read_bytes() == b"untouched"
    assert not (out / "index.html").is_symlink()
    assert (out / "index.html").read_bytes() == REPORT["index.html"]


def test_unpacking_never_loads_the_profiler_library(tmp_path, key, report_archive):
    code = (
        "import sys\n"
        "from kelvorine import unpack_cli\n"
        f"status = unpack_cli.main([{str(report_archive)!r}, '-o', {str(tmp_path / 'out')!r}, '--key', {key!r}])\n"
        "maps = open('/proc/self/maps').read()\n"
        "print(status, '_kelvorine.cpython' in maps, '_kelvorine_report_store.cpython' in maps)\n"
    )
    result = run_process([sys.executable, "-c", code], env=clean_environment(tmp_path), cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1] == "0 False True"


def damaged(report_archive: Path, change) -> Path:
    data = bytearray(report_archive.read_bytes())
    change(data)
    report_archive.write_bytes(bytes(data))
    return report_archive


def flip(at: int):
    def change(data: bytearray) -> None:
        data[at] ^= 0x01

    return change


@pytest.mark.parametrize(
    "case, expected, status",
    [
        ("wrong key", "decryption failure", 1),
        ("tampered first chunk", "decryption failure (wrong key", 1),
        ("tampered last chunk", "decryption failure, last chunk (wrong key", 1),
        ("truncated after a chunk", "decryption failure, last chunk (wrong key", 1),
        ("not an archive", "Unrecognizable archive; perhaps it was corrupted somehow?", 1),
        ("empty file", "unexpected end of file", 1),
        ("missing file", "No such file or directory", 1),
        ("destination under a file", "cannot create the destination directory", 1),
        ("read-only destination", "Permission denied", 1),
        ("missing key", "the report key is missing", 2),
        ("key too short", "Key is too short", 1),
        ("key not base64", "Key is not valid base64", 1),
        ("missing output option", "the following arguments are required: -o/--output", 2),
    ],
)
def test_bad_input_gets_one_error_line(tmp_path, key, report_archive, case, expected, status, request):
    out = tmp_path / "out"
    archive_file = report_archive
    preexec_fn = None
    assert len(report_archive.read_bytes()) > 4 + 2 * 1016, "the report must span several chunks"
    if case == "wrong key":
        key = archive.generate_key()
    elif case == "tampered first chunk":
        damaged(report_archive, flip(4 + 10))
    elif case == "tampered last chunk":
        damaged(report_archive, flip(-1))
    elif case == "truncated after a chunk":
        damaged(report_archive, lambda data: data.__delitem__(slice(4 + 1016, None)))
    elif case == "not an archive":
        archive_file = tmp_path / "notes.txt"
        archive_file.write_text("just some text, not an archive\n")
    elif case == "empty file":
        archive_file = tmp_path / "empty.zeb"
        archive_file.write_bytes(b"")
    elif case == "missing file":
        archive_file = tmp_path / "nowhere.zeb"
    elif case == "destination under a file":
        (tmp_path / "a-file").write_text("x")
        out = tmp_path / "a-file" / "out"
    elif case == "read-only destination":
        preexec_fn = request.getfixturevalue("permission_bound")
        out.mkdir(mode=0o500)
    elif case == "key too short":
        key = key[:48]  # 36 bytes
    elif case == "key not base64":
        key = key[:-1] + "!"
    args = [archive_file, "-o", out]
    if case == "missing output option":
        args = [archive_file]
    if case != "missing key":
        args += ["--key", key]
    result = unpack(tmp_path, args, preexec_fn=preexec_fn)
    assert result.returncode == status
    lines = result.stderr.splitlines()
    assert len(lines) == 1, result.stderr
    assert lines[0].startswith("kelvorine: error: ")
    assert expected in lines[0]
    assert result.stdout == ""
    if case not in ("read-only destination", "destination under a file"):
        assert not out.exists() or not any(out.iterdir())
