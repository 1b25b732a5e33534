"""Where the profiler's native library lives, and how its modules are loaded from it."""

from __future__ import annotations

import importlib.machinery
import importlib.util
import os
import sys
from pathlib import Path
from types import ModuleType

_PACKAGE_DIR = Path(__file__).resolve().parent


def _candidates():
    # Next to this file first; then an installed copy elsewhere on sys.path, for when this package
    # is imported from a source checkout (which holds no built library).
    yield _PACKAGE_DIR
    for entry in sys.path:
        directory = Path(entry or ".").resolve() / "kelvorine"
        if directory != _PACKAGE_DIR:
            yield directory


def library_path() -> str:
    """Absolute path of the one shared library that holds every native module."""
    return _find("_kelvorine", importlib.machinery.EXTENSION_SUFFIXES)


def render_library_path() -> str:
    """Absolute path of the flamegraph renderer's own small library (no profiler inside)."""
    return _find("_kelvorine_render", [".so"])


def archive_module_path() -> str:
    """Absolute path of the report archive's own small extension module (no profiler inside)."""
    return _find("_kelvorine_archive", importlib.machinery.EXTENSION_SUFFIXES)


def _find(stem: str, suffixes) -> str:
    for directory in _candidates():
        for suffix in suffixes:
            candidate = directory / f"{stem}{suffix}"
            if candidate.is_file():
                return os.path.realpath(candidate)
    raise FileNotFoundError(
        f"the Kelvorine native library {stem} was not found in {_PACKAGE_DIR}; reinstall the package"
    )


def load_module(name: str) -> ModuleType:
    """Loads native module ``name`` from the library (each module can be created once per process)."""
    if name in sys.modules:
        return sys.modules[name]
    path = library_path()
    loader = importlib.machinery.ExtensionFileLoader(name, path)
    spec = importlib.util.spec_from_file_location(name, path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    return module
