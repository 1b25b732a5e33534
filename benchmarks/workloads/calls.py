"""Function-call-heavy pure Python: recursion, small methods, generators, closures.

This is where a frame-evaluation hook costs the most: every call goes through it, and CPython
stops inlining Python-to-Python calls once any hook is installed.
"""

import os

from _timing import run_timed  # the workloads' own helper, next to this file

SCALE = float(os.environ.get("KELVORINE_BENCH_SCALE", "1"))


def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)


class Vec:
    __slots__ = ("x", "y")

    def __init__(self, x, y):
        self.x = x
        self.y = y

    def add(self, other):
        return Vec(self.x + other.x, self.y + other.y)

    def dot(self, other):
        return self.x * other.x + self.y * other.y

    def scaled(self, k):
        return Vec(self.x * k, self.y * k)


def methods(rounds):
    acc = Vec(0, 0)
    step = Vec(1, 2)
    total = 0
    for i in range(rounds):
        acc = acc.add(step.scaled(i % 3))
        total += acc.dot(step) % 1000
    return total


def numbers(n):
    for i in range(n):
        yield i


def evens(source):
    for value in source:
        if value % 2 == 0:
            yield value


def squares(source):
    for value in source:
        yield value * value % 9973


def generators(n):
    return sum(squares(evens(numbers(n))))


def closures(n):
    def make_adder(k):
        def add(v):
            return v + k

        return add

    adders = [make_adder(k) for k in range(10)]
    total = 0
    for i in range(n):
        total = adders[i % 10](total) % 1_000_003
    return total


def main():
    rounds = max(1, round(40 * SCALE))
    results = []
    for _ in range(rounds):
        results.append(fib(22))
        results.append(methods(60_000))
        results.append(generators(200_000))
        results.append(closures(150_000))
    print(len(results), sum(results))


if __name__ == "__main__":
    run_timed(main)
