"""A pytest run of 1,000 small tests of about 5 ms each (at scale 1), in this process: under the
profiler (`kelvorine run --multiple-jobs`) the pytest plugin runs each test as a job, with full
reports for the tests its default setting chooses. pytest's own output is kept out of the result."""

import contextlib
import io
import os
import shutil
import tempfile
import textwrap

from _timing import run_timed  # the workloads' own helper, next to this file

SCALE = float(os.environ.get("KELVORINE_BENCH_SCALE", "1"))

TESTS = textwrap.dedent(
    """
    import time
    import pytest

    @pytest.mark.parametrize("index", range(COUNT))
    def test_small(index):
        end = time.perf_counter() + 0.005
        rounds = 0
        while time.perf_counter() < end:
            rounds += len([n * n for n in range(200)]) // 200
        assert rounds
    """
)


def main(directory):
    import pytest

    count = max(10, round(1000 * SCALE))
    with open(os.path.join(directory, "test_suite.py"), "w") as tests:
        tests.write(TESTS.replace("COUNT", str(count)))
    output = io.StringIO()
    # In the scratch directory: the plugin's reports go below it (kelvorine-reports/).
    os.chdir(directory)
    with contextlib.redirect_stdout(output), contextlib.redirect_stderr(output):
        status = pytest.main(["-q", "-p", "no:cacheprovider", "--rootdir", directory, "test_suite.py"])
    print(count, int(status), f"{count} passed" in output.getvalue())


if __name__ == "__main__":
    scratch = tempfile.mkdtemp(prefix="pytest-suite-")
    try:
        run_timed(lambda: main(scratch))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
