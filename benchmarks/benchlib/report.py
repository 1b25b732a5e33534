"""The results table and the JSON record of one benchmark run."""

from __future__ import annotations

import json
import platform
import statistics
import sys
import time
from pathlib import Path

from .measure import WorkloadResult

# (numerator, denominator) pairs, in the order the table shows them.
RATIOS = [
    ("profiled", "plain"),
    ("profiled", "floor"),
    ("floor", "plain"),
    ("job", "plain"),
    ("job", "profiled"),
    ("job-hook", "plain"),
    ("job", "job-hook"),
    ("sampled", "unsampled"),
]


def ratio_name(pair: tuple[str, str]) -> str:
    return f"{pair[0]}/{pair[1]}"


def ratios_of(result: WorkloadResult, configs: list[str]) -> dict[str, float]:
    ratios = {}
    for top, bottom in RATIOS:
        if top not in configs or bottom not in configs:
            continue
        a, b = result.series.get(top), result.series.get(bottom)
        if a and b and a.wall and b.wall:
            # Times from inside the program when both have them, else the whole runs' wall times.
            both_inside = a.from_inside and b.from_inside
            top_time = a.median if both_inside else a.wall_median
            bottom_time = b.median if both_inside else b.wall_median
            if bottom_time > 0:
                ratios[ratio_name((top, bottom))] = top_time / bottom_time
    return ratios


def summary_ratios(results: list[WorkloadResult], configs: list[str]) -> dict[str, float]:
    """Median over workloads of each ratio (workloads lacking a ratio are left out)."""
    collected: dict[str, list[float]] = {}
    for result in results:
        for name, value in ratios_of(result, configs).items():
            collected.setdefault(name, []).append(value)
    return {name: statistics.median(values) for name, values in collected.items()}


def format_table(results: list[WorkloadResult], configs: list[str]) -> str:
    ratio_columns = [
        ratio_name(pair) for pair in RATIOS if pair[0] in configs and pair[1] in configs
    ]
    header = (
        ["workload"]
        + [f"{config} s" for config in configs]
        + ratio_columns
        + ["spread"]
    )
    rows = []
    for result in results:
        ratios = ratios_of(result, configs)
        times = []
        for config in configs:
            series = result.series.get(config)
            mark = "" if series is None or series.from_inside else " (wall)"
            times.append(f"{series.median:.3f}{mark}" if series and series.wall else "n/a")
        spreads = [s.spread for s in result.series.values() if s.wall]
        rows.append(
            [result.name]
            + times
            + [f"{ratios[c]:.2f}x" if c in ratios else "n/a" for c in ratio_columns]
            + [f"{max(spreads):.0%}" if spreads else "n/a"]
        )
    summary = summary_ratios(results, configs)
    rows.append(
        ["median"]
        + ["" for _ in configs]
        + [f"{summary[c]:.2f}x" if c in summary else "n/a" for c in ratio_columns]
        + [""]
    )
    widths = [max(len(row[i]) for row in [header, *rows]) for i in range(len(header))]

    def line(cells):
        first = cells[0].ljust(widths[0])
        rest = [cell.rjust(width) for cell, width in zip(cells[1:], widths[1:])]
        return "  ".join([first, *rest])

    out = [line(header), line(["-" * w for w in widths])]
    out += [line(row) for row in rows[:-1]]
    out += [line(["-" * w for w in widths]), line(rows[-1])]
    return "\n".join(out)


def to_json(
    results: list[WorkloadResult],
    configs: list[str],
    settings: dict,
    skipped: dict[str, str],
    micro: dict | None = None,
    startup: dict | None = None,
) -> dict:
    return {
        "created": time.strftime("%Y-%m-%dT%H:%M:%S%z"),
        "startup": startup,
        "python": sys.version,
        "platform": platform.platform(),
        "settings": settings,
        "configurations": configs,
        "skipped_configurations": skipped,
        "workloads": {
            result.name: {
                "output": result.expected_output,
                "runs": {
                    name: {
                        "wall_seconds": series.wall,
                        "cpu_seconds": series.cpu,
                        "inner_seconds": series.inner,
                        "median_wall_seconds": series.wall_median if series.wall else None,
                        "median_cpu_seconds": series.cpu_median if series.cpu else None,
                        "median_seconds": series.median if series.wall else None,
                        "timed_inside": series.from_inside,
                    }
                    for name, series in result.series.items()
                },
                "ratios": ratios_of(result, configs),
                "problems": [p.configuration + ": " + p.message for p in result.problems],
            }
            for result in results
        },
        "median_ratios": summary_ratios(results, configs),
        "micro": micro,
    }


def write_json(path: Path, record: dict) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(record, indent=2) + "\n")
