"""Kelvorine: a low-overhead profiler for Python programs (time and memory, with flamegraphs).

Run a program under the profiler with ``kelvorine run script.py [args...]``.

The package is imported while a profiled interpreter starts, before pytest could rewrite its
assertions (the package holds a pytest plugin): PYTEST_DONT_REWRITE.
"""



def __getattr__(name: str):
    # The version is the installed package's (pyproject.toml holds it), read on first use:
    # importlib.metadata is too heavy for the start-up of every profiled program.
    if name == "__version__":
        global __version__
        from importlib.metadata import version

        __version__ = version("kelvorine")
        return __version__
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
