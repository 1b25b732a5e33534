"""What the preloaded profiler library brings into a profiled program: only the C and C++ runtimes
and its own code. Archive, encryption and upload (and the libraries under them) stay out of every
process until a job uploads, and none of the library's symbols stands in for one of the program's
but the functions it interposes and its entry points."""

from __future__ import annotations

import re
import shutil
import subprocess
import sys

import pytest

from kelvorine import _library

# Libraries that a profiled run writing its report locally never needs.
UNWANTED = ("libcurl", "libssl", "libcrypto", "libarchive", "libsodium", "libzstd", "libxml2", "libicu",
            "libgnutls", "libkrb5", "libldap", "libnghttp2", "libssh2", "libspdlog", "libfmt", "libxxhash",
            "_kelvorine_report_store")

MAPS = """
import subprocess, sys
def libraries():
    return sorted({line.split()[-1].rsplit("/", 1)[-1] for line in open("/proc/self/maps") if ".so" in line})
if sys.argv[1:] == ["child"]:
    print(*libraries())
else:
    print(*libraries())
    print(subprocess.run([sys.executable, __file__, "child"], capture_output=True, text=True, check=True).stdout, end="")
"""

# The interposed functions, and the entry points: module initialisers and kelvorine_* C functions.
INTERPOSED = {"malloc", "calloc", "realloc", "reallocarray", "free", "aligned_alloc", "memalign", "posix_memalign",
              "pvalloc", "valloc", "mmap", "mmap64", "munmap", "mremap", "pthread_create", "sigaction", "signal"}
ENTRY_POINT = re.compile(r"PyInit__kelvorine_\w+|kelvorine_\w+")


def test_a_profiled_program_and_the_program_it_starts_map_no_archive_or_network_library(
        run_profiled, write_script, tmp_path):
    result = run_profiled(["-o", tmp_path / "out", write_script(MAPS)])
    assert result.returncode == 0, result.stderr
    parent, child = result.stdout.splitlines()
    for libraries in (parent, child):
        assert any(name.startswith("_kelvorine.cpython") for name in libraries.split()), libraries
        assert [name for name in libraries.split() if name.startswith(UNWANTED)] == []
    assert (tmp_path / "out" / "index.html").is_file()


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm (binutils) is not installed")
@pytest.mark.parametrize("path", [_library.library_path, _library.report_store_module_path], ids=["profiler", "store"])
def test_the_native_libraries_export_only_their_entry_points_and_the_interposed_functions(path):
    listing = subprocess.run(["nm", "-D", "--defined-only", path()], capture_output=True, text=True, check=True)
    names = {line.split()[-1].split("@")[0] for line in listing.stdout.splitlines() if line.strip()}
    stray = sorted(name for name in names if name not in INTERPOSED and not ENTRY_POINT.fullmatch(name))
    assert stray == [], stray[:20]
