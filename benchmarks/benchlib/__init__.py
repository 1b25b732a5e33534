"""Helpers of the benchmark runner (benchmarks/run.py)."""
