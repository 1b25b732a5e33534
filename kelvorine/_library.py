"""Where the profiler's native library lives, and how its modules are loaded from it.

Imported while a profiled program starts, so it keeps to modules the interpreter has loaded
already (no pathlib, no importlib.util).
"""

from __future__ import annotations

import importlib.machinery
import os
import sys

_PACKAGE_DIR = os.path.dirname(os.path.realpath(__file__))


def _candidates():
    # Next to this file first; then an installed copy elsewhere on sys.path, for when this package
    # is imported from a source checkout (which holds no built library).
    yield _PACKAGE_DIR
    for entry in sys.path:
        directory = os.path.join(os.path.realpath(entry or "."), "kelvorine")
        if directory != _PACKAGE_DIR:
            yield directory


def library_path() -> str:
    """Absolute path of the one shared library that holds every native module."""
    return _find("_kelvorine", importlib.machinery.EXTENSION_SUFFIXES)


def render_library_path() -> str:
    """Absolute path of the flamegraph renderer's own small library (no profiler inside)."""
    return _find("_kelvorine_render", [".so"])


def report_store_module_path() -> str:
    """Absolute path of the report store module: the report archive and its upload (no profiler inside)."""
    return _find("_kelvorine_report_store", importlib.machinery.EXTENSION_SUFFIXES)


def _find(stem: str, suffixes) -> str:
    for directory in _candidates():
        for suffix in suffixes:
            candidate = os.path.join(directory, stem + suffix)
            if os.path.isfile(candidate):
                return os.path.realpath(candidate)
    raise FileNotFoundError(
        f"the Kelvorine native library {stem} was not found in {_PACKAGE_DIR}; reinstall the package"
    )


def load_module(name: str):
    """Loads native module ``name`` from the library (each module can be created once per process)."""
    return load_extension(name, library_path())


def load_extension(name: str, path: str):
    """Loads extension module ``name`` from the shared library at ``path``, once per process: a
    module already loaded under ``name`` is returned as it is."""
    if name in sys.modules:
        return sys.modules[name]
    loader = importlib.machinery.ExtensionFileLoader(name, path)
    spec = importlib.machinery.ModuleSpec(name, loader, origin=path)
    spec.has_location = True
    module = loader.create_module(spec)
    # What importlib.util.module_from_spec would set; the extension's module init set the rest.
    module.__spec__ = spec
    module.__loader__ = loader
    module.__file__ = path
    loader.exec_module(module)  # nothing to do for a module initialised in one phase, as ours are
    sys.modules[name] = module
    return module
