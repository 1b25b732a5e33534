"""The exports every report carries: profile.speedscope.json (read against speedscope's file-format
schema) and profile.pb.gz (decoded with pprof's profile.proto messages), made from the same call
stacks as the report's .prof files and agreeing with them function by function."""

from __future__ import annotations

import gzip
import json
import re
from collections import Counter

import jsonschema
import pytest
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

# Speedscope's file-format schema (https://www.speedscope.app/file-format-schema.json), the part
# that a file of sampled profiles meets, as published.
SPEEDSCOPE_SCHEMA = {
    "$schema": "http://json-schema.org/draft-07/schema#",
    "$ref": "#/definitions/FileFormat.File",
    "definitions": {
        "FileFormat.File": {
            "type": "object",
            "properties": {
                "$schema": {"type": "string", "enum": ["https://www.speedscope.app/file-format-schema.json"]},
                "shared": {
                    "type": "object",
                    "properties": {"frames": {"type": "array", "items": {"$ref": "#/definitions/FileFormat.Frame"}}},
                    "required": ["frames"],
                },
                "profiles": {
                    "type": "array",
                    "items": {
                        "anyOf": [
                            {"$ref": "#/definitions/FileFormat.EventedProfile"},
                            {"$ref": "#/definitions/FileFormat.SampledProfile"},
                        ]
                    },
                },
                "name": {"type": "string"},
                "activeProfileIndex": {"type": "number"},
                "exporter": {"type": "string"},
            },
            "required": ["$schema", "profiles", "shared"],
        },
        "FileFormat.Frame": {
            "type": "object",
            "properties": {
                "name": {"type": "string"},
                "file": {"type": "string"},
                "line": {"type": "number"},
                "col": {"type": "number"},
            },
            "required": ["name"],
        },
        "FileFormat.ValueUnit": {
            "type": "string",
            "enum": ["none", "nanoseconds", "microseconds", "milliseconds", "seconds", "bytes"],
        },
        "FileFormat.EventedProfile": {
            "type": "object",
            "properties": {
                "type": {"type": "string", "enum": ["evented"]},
                "name": {"type": "string"},
                "unit": {"$ref": "#/definitions/FileFormat.ValueUnit"},
                "startValue": {"type": "number"},
                "endValue": {"type": "number"},
                "events": {"type": "array"},
            },
            "required": ["endValue", "events", "name", "startValue", "type", "unit"],
        },
        "FileFormat.SampledProfile": {
            "type": "object",
            "properties": {
                "type": {"type": "string", "enum": ["sampled"]},
                "name": {"type": "string"},
                "unit": {"$ref": "#/definitions/FileFormat.ValueUnit"},
                "startValue": {"type": "number"},
                "endValue": {"type": "number"},
                "samples": {"type": "array", "items": {"type": "array", "items": {"type": "number"}}},
                "weights": {"type": "array", "items": {"type": "number"}},
            },
            "required": ["endValue", "name", "samples", "startValue", "type", "unit", "weights"],
        },
    },
}

# pprof's profile.proto (package perftools.profiles, proto3): message -> fields (name, number,
# type, repeated, message type).
_I64, _U64, _STR, _BOOL, _MSG = (
    descriptor_pb2.FieldDescriptorProto.TYPE_INT64,
    descriptor_pb2.FieldDescriptorProto.TYPE_UINT64,
    descriptor_pb2.FieldDescriptorProto.TYPE_STRING,
    descriptor_pb2.FieldDescriptorProto.TYPE_BOOL,
    descriptor_pb2.FieldDescriptorProto.TYPE_MESSAGE,
)
PROFILE_PROTO = {
    "Profile": [
        ("sample_type", 1, _MSG, True, "ValueType"), ("sample", 2, _MSG, True, "Sample"),
        ("mapping", 3, _MSG, True, "Mapping"), ("location", 4, _MSG, True, "Location"),
        ("function", 5, _MSG, True, "Function"), ("string_table", 6, _STR, True, None),
        ("drop_frames", 7, _I64, False, None), ("keep_frames", 8, _I64, False, None),
        ("time_nanos", 9, _I64, False, None), ("duration_nanos", 10, _I64, False, None),
        ("period_type", 11, _MSG, False, "ValueType"), ("period", 12, _I64, False, None),
        ("comment", 13, _I64, True, None), ("default_sample_type", 14, _I64, False, None),
    ],
    "ValueType": [("type", 1, _I64, False, None), ("unit", 2, _I64, False, None)],
    "Sample": [("location_id", 1, _U64, True, None), ("value", 2, _I64, True, None), ("label", 3, _MSG, True, "Label")],
    "Label": [("key", 1, _I64, False, None), ("str", 2, _I64, False, None), ("num", 3, _I64, False, None),
              ("num_unit", 4, _I64, False, None)],
    "Mapping": [("id", 1, _U64, False, None), ("memory_start", 2, _U64, False, None),
                ("memory_limit", 3, _U64, False, None), ("file_offset", 4, _U64, False, None),
                ("filename", 5, _I64, False, None), ("build_id", 6, _I64, False, None),
                ("has_functions", 7, _BOOL, False, None), ("has_filenames", 8, _BOOL, False, None),
                ("has_line_numbers", 9, _BOOL, False, None), ("has_inline_frames", 10, _BOOL, False, None)],
    "Location": [("id", 1, _U64, False, None), ("mapping_id", 2, _U64, False, None), ("address", 3, _U64, False, None),
                 ("line", 4, _MSG, True, "Line"), ("is_folded", 5, _BOOL, False, None)],
    "Line": [("function_id", 1, _U64, False, None), ("line", 2, _I64, False, None), ("column", 3, _I64, False, None)],
    "Function": [("id", 1, _U64, False, None), ("name", 2, _I64, False, None), ("system_name", 3, _I64, False, None),
                 ("filename", 4, _I64, False, None), ("start_line", 5, _I64, False, None)],
}


def pprof_profile_class():
    file = descriptor_pb2.FileDescriptorProto(name="profile.proto", package="perftools.profiles", syntax="proto3")
    for message, fields in PROFILE_PROTO.items():
        m = file.message_type.add(name=message)
        for name, number, kind, repeated, type_name in fields:
            f = m.field.add(name=name, number=number, type=kind)
            f.label = f.LABEL_REPEATED if repeated else f.LABEL_OPTIONAL
            if type_name:
                f.type_name = ".perftools.profiles." + type_name
    pool = descriptor_pool.DescriptorPool()
    pool.Add(file)
    return message_factory.GetMessageClass(pool.FindMessageTypeByName("perftools.profiles.Profile"))


# The main thread spins, then sleeps while holding 12 MiB made in `hold`; a second thread waits.
PROGRAM = """
import threading, time

def spin():
    end = time.monotonic() + 0.6
    while time.monotonic() < end:
        pass

def hold():
    return [bytearray(1 << 20) for _ in range(12)]

def pause():
    time.sleep(0.6)

def waiter(ready):
    ready.wait()

ready = threading.Event()
thread = threading.Thread(target=waiter, args=(ready,))
thread.start()
kept = hold()
spin()
pause()
ready.set()
thread.join()
"""

STATUS_FRAMES = {"\u27a4 CPU \u27a4", "\u29d7 Waiting \u29d7", "\u29d7 Uninterruptible wait \u29d7", "? Other ?"}


def prof_totals(text: str, keep=lambda status: True) -> Counter:
    """Per frame label, the amount of the stacks that pass through it (once per stack)."""
    totals: Counter = Counter()
    for line in text.splitlines():
        frames, _, amount = line.rpartition(" ")
        frames = frames.split(";")
        status = frames.pop() if frames[-1] in STATUS_FRAMES else None
        if keep(status):
            for label in set(frames):
                totals[label] += int(amount)
    return totals


def label(name: str, file: str, line: int) -> str:
    return f"{file}:{line} ({name})" if file else name


@pytest.fixture(scope="module")
def report(tmp_path_factory):
    from conftest import clean_environment, kelvorine_command, run_process

    tmp = tmp_path_factory.mktemp("exports")
    (tmp / "tmpdir").mkdir()
    (tmp / "prog.py").write_text(PROGRAM)
    result = run_process([*kelvorine_command(), "run", "-o", "out", "prog.py"],
                         env=clean_environment(tmp / "tmpdir"), cwd=tmp)
    assert result.returncode == 0, result.stderr
    return tmp / "out"


def test_speedscope_file_meets_the_schema_and_agrees_with_the_memory_prof(report):
    document = json.loads((report / "profile.speedscope.json").read_text(encoding="utf-8"))
    jsonschema.validate(document, SPEEDSCOPE_SCHEMA)
    frames = document["shared"]["frames"]
    names = [f["name"] for f in frames]

    *threads, memory = document["profiles"]
    assert memory["unit"] == "bytes" and len(threads) == 2
    totals: Counter = Counter()
    for sample, weight in zip(memory["samples"], memory["weights"]):
        for i in set(sample):
            totals[label(frames[i]["name"], frames[i].get("file", ""), frames[i].get("line", 0))] += weight
    assert totals == prof_totals((report / "peak-memory.prof").read_text(encoding="utf-8"))
    assert any(f.endswith("(hold)") for f in totals)

    # The main thread's samples come in time order: every sample in spin before any in pause,
    # with the thread's status as the innermost frame.
    main = next(p for p in threads if any(names[i] == "spin" for s in p["samples"] for i in s))
    assert main["unit"] == "milliseconds" and sum(main["weights"]) == main["endValue"]
    order = [names[s[-2]] for s in main["samples"] if names[s[-2]] in ("spin", "pause")]
    assert order and order == sorted(order, key=("spin", "pause").index), order
    statuses = {names[s[-1]] for s in main["samples"] if names[s[-2]] == "spin"}
    assert statuses == {"\u27a4 CPU \u27a4"}


def test_pprof_profile_decodes_and_agrees_with_both_prof_files(report):
    profile = pprof_profile_class()()
    profile.ParseFromString(gzip.decompress((report / "profile.pb.gz").read_bytes()))
    strings = list(profile.string_table)
    assert strings[0] == ""
    assert [(strings[t.type], strings[t.unit]) for t in profile.sample_type] == [
        ("cpu", "samples"), ("wait", "samples"), ("space", "bytes")]
    assert profile.period == 47_000_000 and profile.duration_nanos > 0

    functions = {f.id: f for f in profile.function}
    locations = {}
    for location in profile.location:
        (line,) = location.line
        function = functions[line.function_id]
        name = strings[function.system_name]
        # pprof would read "<module>" as C++ template arguments: the shown name avoids them.
        assert strings[function.name] == name.replace("<", "\u2039").replace(">", "\u203a")
        locations[location.id] = label(name, strings[function.filename], line.line)
    totals = [Counter(), Counter(), Counter()]
    for sample in profile.sample:
        for kind, value in enumerate(sample.value):
            for site in {locations[i] for i in sample.location_id}:
                totals[kind][site] += value
            totals[kind] += Counter()  # drop zero entries

    runtime = (report / "performance.prof").read_text(encoding="utf-8")
    assert totals[0] == prof_totals(runtime, lambda status: status == "\u27a4 CPU \u27a4")
    assert totals[1] == prof_totals(runtime, lambda status: status != "\u27a4 CPU \u27a4")
    assert totals[2] == prof_totals((report / "peak-memory.prof").read_text(encoding="utf-8"))
    assert any(re.search(r"prog\.py:\d+ \(spin\)", site) for site in totals[0])
    assert any(re.search(r"prog\.py:\d+ \(pause\)", site) for site in totals[1])
    # Each sample's stack runs from the innermost frame out, as pprof reads it.
    stacks = [[locations[i] for i in s.location_id] for s in profile.sample if s.value[2] > 0]
    held = next(stack for stack in stacks if any(site.endswith("(hold)") for site in stack))
    assert held[0].endswith("(<listcomp>)") and held[1].endswith("(hold)") and held[-1].endswith("(<module>)")
