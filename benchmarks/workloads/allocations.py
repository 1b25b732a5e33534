"""Allocation-heavy pure Python: many small objects, dicts, lists grown by appending, strings.

Most of these objects come from the interpreter's small-object allocator; the larger lists,
dicts and strings reach malloc, which is where the profiler's byte counting sits.
"""

import os

from _timing import run_timed  # the workloads' own helper, next to this file

SCALE = float(os.environ.get("KELVORINE_BENCH_SCALE", "1"))


class Node:
    def __init__(self, key, payload):
        self.key = key
        self.payload = payload
        self.children = []


def objects(n):
    root = Node(0, None)
    nodes = [root]
    for i in range(1, n):
        node = Node(i, (i, str(i)))
        nodes[(i - 1) // 4].children.append(node)
        nodes.append(node)
    return sum(len(node.children) for node in nodes)


def dicts(n):
    table = {}
    for i in range(n):
        table[f"key-{i}"] = {"id": i, "square": i * i, "tags": [i % 7, i % 11]}
    return sum(entry["tags"][0] for entry in table.values())


def lists(n):
    rows = []
    for i in range(n // 100):
        row = []
        for j in range(100):
            row.append(i ^ j)
        rows.append(row)
    return sum(map(sum, rows))


def strings(n):
    pieces = []
    for i in range(n):
        pieces.append("item %d: %s" % (i, "x" * (i % 50)))
    text = "\n".join(pieces)
    words = text.split()
    return len(text) + len(words) + len(text.upper())


def main():
    rounds = max(1, round(16 * SCALE))
    checksum = 0
    for _ in range(rounds):
        checksum += objects(60_000)
        checksum += dicts(40_000)
        checksum += lists(200_000)
        checksum += strings(100_000)
    print(rounds, checksum)


if __name__ == "__main__":
    run_timed(main)
