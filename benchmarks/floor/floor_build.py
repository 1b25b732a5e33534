"""Build the floor hook extension for the running interpreter, once, into a cache under build/.

`ensure_built()` returns the directory that holds the compiled module; a cached build is reused
while it is newer than the C source. The compiler runs in a child process whose output goes to
standard error, so that a launcher building on first use never writes to the program's stdout.
This module is imported by the floor launcher before every measured run, so its cached path stays
cheap: no imports beyond what the interpreter has loaded at start-up.
"""

from __future__ import annotations

import os
import sys
import sysconfig

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "floor_hook.c")
MODULE = "_bench_floor"
REPO = os.path.dirname(os.path.dirname(HERE))
SITE = os.path.join(HERE, "site")
# Set in the build child's environment: a process that is itself building never builds again.
BUILDING_VARIABLE = "KELVORINE_BENCH_FLOOR_BUILDING"


def cache_dir() -> str:
    """One directory per interpreter, so two Pythons never load each other's build."""
    root = os.environ.get("KELVORINE_BENCH_CACHE") or os.path.join(REPO, "build", "bench-cache")
    key = f"{sys.executable}|{sys.version}".encode()
    return os.path.join(
        root, f"floor-{sys.implementation.cache_tag}-{_fnv1a(key):016x}"
    )


def _fnv1a(data: bytes) -> int:
    value = 0xCBF29CE484222325
    for byte in data:
        value = ((value ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return value


def module_path() -> str:
    return os.path.join(cache_dir(), MODULE + sysconfig.get_config_var("EXT_SUFFIX"))


def is_fresh() -> bool:
    try:
        return os.stat(module_path()).st_mtime >= os.stat(SOURCE).st_mtime
    except FileNotFoundError:
        return False


def ensure_built() -> str:
    """Directory containing the compiled module; builds it first if needed."""
    if not is_fresh():
        if os.environ.get(BUILDING_VARIABLE):
            raise RuntimeError(
                f"the floor hook is not built, and this process is its build ({BUILDING_VARIABLE} is set)"
            )
        import subprocess

        result = subprocess.run(
            [sys.executable, os.path.abspath(__file__), "--build"],
            env=_build_environment(),
            stdout=sys.stderr.fileno(),
            stderr=sys.stderr.fileno(),
            stdin=subprocess.DEVNULL,
            check=False,
        )
        if result.returncode != 0 or not is_fresh():
            raise RuntimeError(
                f"building the floor hook ({SOURCE}) failed with status {result.returncode}; "
                "a C compiler and the interpreter's headers "
                f"({sysconfig.get_paths()['include']}) are needed"
            )
    return cache_dir()


def _build_environment() -> dict:
    """The environment of the build child: without the floor site on PYTHONPATH (its
    sitecustomize would call ensure_built() again before the build starts) and marked as building."""
    env = dict(os.environ)
    site = os.path.realpath(SITE)
    entries = [e for e in env.get("PYTHONPATH", "").split(os.pathsep) if e and os.path.realpath(e) != site]
    if entries:
        env["PYTHONPATH"] = os.pathsep.join(entries)
    else:
        env.pop("PYTHONPATH", None)
    env[BUILDING_VARIABLE] = "1"
    return env


def _build() -> None:
    # Only the build child pays for setuptools.
    import tempfile

    from setuptools import Distribution, Extension

    target = cache_dir()
    os.makedirs(target, exist_ok=True)
    # Build into a private directory and move the result into place atomically, so concurrent
    # first uses never load a half-written file.
    with tempfile.TemporaryDirectory(dir=target, prefix=".build-") as scratch:
        extension = Extension(MODULE, sources=[SOURCE], extra_compile_args=["-O2"])
        dist = Distribution({"name": MODULE, "ext_modules": [extension]})
        command = dist.get_command_obj("build_ext")
        command.build_lib = scratch
        command.build_temp = os.path.join(scratch, "tmp")
        command.ensure_finalized()
        command.run()
        built = os.path.join(scratch, MODULE + sysconfig.get_config_var("EXT_SUFFIX"))
        os.replace(built, module_path())


if __name__ == "__main__":
    if sys.argv[1:] == ["--build"]:
        _build()
    else:
        print(ensure_built())
