"""Kelvorine: a low-overhead profiler for Python programs (time and memory, with flamegraphs).

Run a program under the profiler with ``kelvorine run script.py [args...]``.

The package is imported while a profiled interpreter starts, before pytest could rewrite its
assertions (the package holds a pytest plugin): PYTEST_DONT_REWRITE.
"""

__version__ = "0.1.0"
