"""Where the profiler's native library lives, and how its modules are loaded from it."""

from __future__ import annotations

import importlib.machinery
import importlib.util
import os
import sys
from pathlib import Path
from types import ModuleType

_PACKAGE_DIR = Path(__file__).resolve().parent


def library_path() -> str:
    """Absolute path of the one shared library that holds every native module."""
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        candidate = _PACKAGE_DIR / f"_kelvorine{suffix}"
        if candidate.is_file():
            return os.path.realpath(candidate)
    raise FileNotFoundError(
        f"the Kelvorine native library was not found in {_PACKAGE_DIR}; reinstall the package"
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
