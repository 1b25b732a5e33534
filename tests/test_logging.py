"""The process logger: filter directives from KELVORINE_LOG, colour style, timestamp format."""

import re

import pytest

# One debug record is written while the configuration loads, under target kelvorine::configuration.
RECORD = re.compile(
    r"^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z debug kelvorine::configuration\] Loaded configuration: ",
    re.MULTILINE,
)


@pytest.mark.parametrize(
    "directives, shown",
    [
        (None, False),  # default: warnings only
        ("debug", True),
        ("info", False),
        ("kelvorine=debug", True),  # a target prefix covers its children
        ("kelvorine::configuration=debug", True),
        ("debug,kelvorine::configuration=warn", False),  # the longest matching target wins
        ("kelvorine::job=debug", False),
        ("trace,kelvorine=off", False),
        ("DEBUG", True),  # level names in any case
        ("kelvorine::configuration=nonsense", False),  # an unknown level is ignored
    ],
)
def test_filter_directives(directives, shown, write_script, run_profiled):
    script = write_script("print('ok')\n")
    env = {"KELVORINE_LOG_STYLE": "never", "KELVORINE_LOG": directives}
    result = run_profiled(["--multiple-jobs", str(script)], env=env)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ok\n"
    assert bool(RECORD.search(result.stderr)) == shown, result.stderr


@pytest.mark.parametrize("style, coloured", [("never", False), ("always", True), ("auto", False)])
def test_colour_style(style, coloured, write_script, run_profiled):
    # Standard error is a pipe here, so "auto" means no colour.
    script = write_script("pass\n")
    result = run_profiled(["--multiple-jobs", str(script)], env={"KELVORINE_LOG": "debug", "KELVORINE_LOG_STYLE": style})
    assert result.returncode == 0, result.stderr
    assert ("\x1b[" in result.stderr) == coloured, repr(result.stderr)
