"""The wheel that users install: scripts/build-wheel.sh builds and repairs it, it installs with pip
into a fresh virtual environment (no build, no -dev package), and it profiles the bundled example.
Every dependency of every native module it installs resolves inside the wheel (kelvorine.libs/) or
to a system library that the manylinux policy of its tag allows, and auditwheel finds no library
outside the policy. Slow: it builds the package once more (from the compiler cache when the same
sources were compiled before)."""

from __future__ import annotations

import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import clean_environment

ROOT = Path(__file__).resolve().parent.parent
TOOLS = ROOT / "build" / "wheel-tools"
BUILD_SECONDS = 1800

pytestmark = pytest.mark.slow


@pytest.fixture(scope="module")
def wheel() -> Path:
    env = dict(os.environ, PYTHON=sys.executable)
    built = subprocess.run([str(ROOT / "scripts" / "build-wheel.sh")], cwd=ROOT, env=env, capture_output=True,
                           text=True, timeout=BUILD_SECONDS)
    assert built.returncode == 0, built.stdout + built.stderr
    path = ROOT / built.stdout.strip().splitlines()[-1]
    assert path.is_file(), built.stdout
    return path


def _tag(wheel: Path) -> str:
    return wheel.name[: -len(".whl")].rsplit("-", 1)[-1]


def _policy_libraries(tag: str) -> set[str]:
    (policy_file,) = TOOLS.glob("lib/python*/site-packages/auditwheel/policy/manylinux-policy.json")
    policies = {policy["name"]: policy for policy in json.loads(policy_file.read_text())}
    return set(policies[tag.removesuffix("_x86_64")]["lib_whitelist"])


def test_the_wheel_is_manylinux_and_bundles_every_library_outside_the_policy(wheel):
    tag = _tag(wheel)
    assert re.fullmatch(r"manylinux_2_\d+_x86_64", tag), wheel.name
    shown = subprocess.run([str(TOOLS / "bin" / "auditwheel"), "show", str(wheel)], capture_output=True, text=True)
    assert shown.returncode == 0, shown.stderr
    text = " ".join(shown.stdout.split())
    assert f'consistent with the following platform tag: "{tag}"' in text, text
    assert "external shared libraries are required" not in text, text


def test_the_installed_wheel_profiles_the_example_with_its_own_libraries(wheel, tmp_path):
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True, timeout=300)
    installed = subprocess.run([str(venv / "bin" / "python"), "-m", "pip", "install", "-q", "--no-index", "--no-deps",
                                str(wheel)], capture_output=True, text=True, timeout=300)
    assert installed.returncode == 0, installed.stderr
    (site,) = venv.glob("lib/python3.11/site-packages")

    # Dependencies: the wheel's own copies (kelvorine.libs/) or the policy's system libraries.
    allowed = _policy_libraries(_tag(wheel))
    bundled = site / "kelvorine.libs"
    modules = sorted((site / "kelvorine").glob("*.so")) + sorted(bundled.glob("*.so*"))
    assert {p.name.split(".")[0] for p in modules} >= {"_kelvorine", "_kelvorine_report_store", "_kelvorine_render"}
    outside = []
    for module in modules:
        listing = subprocess.run(["ldd", str(module)], capture_output=True, text=True, check=True).stdout
        for line in listing.splitlines():
            name, arrow, target = line.strip().partition(" => ")
            if not arrow:
                continue  # the vdso and the dynamic loader
            path = target.split(" (")[0]
            if "not found" in target or not (Path(path).resolve().parent == bundled.resolve() or name in allowed):
                outside.append(f"{module.name}: {line.strip()}")
    assert outside == []

    env = clean_environment(tmp_path, {"PATH": f"{venv / 'bin'}{os.pathsep}{os.environ['PATH']}"})
    result = subprocess.run([str(venv / "bin" / "kelvorine"), "run", "-o", "report",
                             str(ROOT / "examples" / "word_frequencies.py"), "20000"],
                            cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert re.search(r"report: +report/index\.html$", result.stderr, re.M), result.stderr
    for name in ("index.html", "peak-memory.svg", "performance.svg", "profile.pb.gz"):
        assert (tmp_path / "report" / name).is_file(), name

    # The report store module runs on the libraries the wheel bundles: an archive round trip.
    round_trip = (
        "import sys\n"
        "from kelvorine import _kelvorine_report_store as store\n"
        "key = store.generate_key()\n"
        "store.pack(sys.argv[1], key, [('index.html', b'page')])\n"
        "print(store.unpack(sys.argv[1], key, sys.argv[2]))\n"
    )
    opened = subprocess.run([str(venv / "bin" / "python"), "-c", round_trip, "report.zeb", "opened"], cwd=tmp_path,
                            env=env, capture_output=True, text=True, timeout=60)
    assert opened.returncode == 0, opened.stderr
    assert opened.stdout.strip() == "(1, [])"
    assert (tmp_path / "opened" / "index.html").read_bytes() == b"page"
