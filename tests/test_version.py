"""One version everywhere: the package metadata, `kelvorine --version` and the report page."""

from __future__ import annotations

import re
import tomllib
from importlib.metadata import version
from pathlib import Path

from conftest import clean_environment, kelvorine_command, run_process

ROOT = Path(__file__).resolve().parent.parent


def test_metadata_command_and_page_show_the_version_of_pyproject(write_script, run_profiled, tmp_path, profiled_tmpdir):
    expected = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["version"]
    assert version("kelvorine") == expected

    shown = run_process([*kelvorine_command(), "--version"], env=clean_environment(profiled_tmpdir))
    assert (shown.returncode, shown.stdout) == (0, f"kelvorine {expected}\n")

    script = write_script("pass\n")
    result = run_profiled(["-o", tmp_path / "out", script])
    assert result.returncode == 0, result.stderr
    page = (tmp_path / "out" / "index.html").read_text()
    assert re.findall(r'<span id="kelvorineVersion">([^<]*)</span>', page) == [expected]
