"""Kelvorine: a low-overhead profiler for Python programs (time and memory, with flamegraphs).

Run a program under the profiler with ``kelvorine run script.py [args...]``.
"""

__version__ = "0.1.0"
