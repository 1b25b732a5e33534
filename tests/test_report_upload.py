"""A profiled job with report-service credentials, against the test service (tests/report_service.py):
it registers when it starts, job_status shows the keys once registered, its encrypted report is
uploaded when it ends, and the printed decryption key opens the uploaded archive. Malformed
credentials give one error line naming the variable, and the job runs without a session."""

from __future__ import annotations

import base64
import json
import re
import uuid

import pytest

from report_service import CREATE_PATH, UPLOAD_PATH, Reply, ReportService, Script, make_certificate

ACCESS_KEY = "67e55044-10b1-426f-9247-bb680e5fe0c8"
ACCESS_SECRET = base64.urlsafe_b64encode(b"a secret for the job tests").decode()
_NETWORK_VARIABLES = ("CURL_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR", "http_proxy", "https_proxy",
                      "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY")

PROGRAM = """
import json, time
from kelvorine.api import _load_module
jobs = _load_module("_kelvorine_jobs")
deadline = time.monotonic() + 10
while jobs.job_status()["download_key"] == "N/A" and time.monotonic() < deadline:
    time.sleep(0.05)
status = jobs.job_status()
print(json.dumps({k: status[k] for k in ("download_key", "decryption_key")}))
data = [bytearray(1 << 20) for _ in range(4)]
"""


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    return make_certificate(tmp_path_factory.mktemp("certificates"), "loopback", "DNS:localhost,IP:127.0.0.1")


def _environment(server: str, certificate, access_key: str = ACCESS_KEY, access_secret: str = ACCESS_SECRET) -> dict:
    env = {name: None for name in _NETWORK_VARIABLES}
    env.update({"KELVORINE_SERVER": server, "KELVORINE_ACCESS_KEY": access_key,
                "KELVORINE_ACCESS_SECRET": access_secret, "SSL_CERT_FILE": str(certificate.cert)})
    return env


def test_a_profiled_job_registers_uploads_and_its_printed_key_opens_the_report(
        run_profiled, write_script, tmp_path, certificate):
    from kelvorine import _kelvorine_report_store

    job_id, download_key = str(uuid.uuid4()), "download-key-for-the-test"
    script = Script(create=[Reply(200, {"id": job_id, "download_key": download_key})], upload=[Reply(200, "stored")])
    with ReportService(certificate, script) as service:
        result = run_profiled(["-o", tmp_path / "out", write_script(PROGRAM)],
                              env=_environment(service.url, certificate))
        uploads = service.requests_to(UPLOAD_PATH)
        creates = service.requests_to(CREATE_PATH)
    assert result.returncode == 0, result.stderr
    assert len(creates) == 1 and len(uploads) == 1, result.stderr
    assert uploads[0].path == f"/v1/jobs/{job_id}/report"

    printed = dict(re.findall(r"=kelvorine=\s+(download key|decryption key):\s+(\S+)", result.stderr))
    assert printed["download key"] == download_key
    status = json.loads(result.stdout.strip().splitlines()[-1])
    assert status == {"download_key": download_key, "decryption_key": printed["decryption key"]}

    archive = tmp_path / "uploaded.zeb"
    archive.write_bytes(uploads[0].body)
    files, skipped = _kelvorine_report_store.unpack(str(archive), printed["decryption key"], str(tmp_path / "opened"))
    assert skipped == []
    assert (tmp_path / "opened" / "index.html").is_file()
    # The local copy, written straight into its directory, holds what the uploaded archive holds.
    assert _files_below(tmp_path / "opened") == _files_below(tmp_path / "out")
    # The secret and the report key reach no log line.
    assert ACCESS_SECRET not in result.stderr
    assert result.stderr.count(printed["decryption key"]) == 1


@pytest.mark.parametrize(
    "variable, value",
    [("KELVORINE_ACCESS_KEY", "not-a-uuid-but-secretish"), ("KELVORINE_ACCESS_SECRET", "not base64 *secretish*")],
)
def test_malformed_credentials_are_one_error_line_and_the_job_runs_without_a_session(
        run_profiled, write_script, tmp_path, certificate, variable, value):
    with ReportService(certificate) as service:
        env = _environment(service.url, certificate)
        env[variable] = value
        result = run_profiled(["-o", tmp_path / "out", write_script(
            "from kelvorine.api import _load_module\n"
            "print(_load_module('_kelvorine_jobs').job_status()['download_key'])\n")], env=env)
        assert service.requests == []
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "N/A"
    errors = [line for line in result.stderr.splitlines() if variable in line]
    assert len(errors) == 1, result.stderr
    assert "secretish" not in result.stderr
    assert (tmp_path / "out" / "index.html").is_file()


@pytest.mark.parametrize("script, attempts", [
    (Script(create=[Reply(401, "no")]), 0),
    (Script(create=[Reply(200, {"id": str(uuid.uuid4()), "download_key": "k"})], upload=[Reply(500, "down")]), 5),
], ids=["refused registration", "failed upload"])
def test_a_report_that_does_not_reach_the_service_is_still_written_locally(
        run_profiled, write_script, tmp_path, certificate, script, attempts):
    with ReportService(certificate, script) as service:
        result = run_profiled(["-o", tmp_path / "out", write_script("x = [0] * 1000\n")],
                              env=_environment(service.url, certificate))
        assert len(service.requests_to(CREATE_PATH)) == 1
        uploads = len(service.requests_to(UPLOAD_PATH))
    assert result.returncode == 0, result.stderr
    assert "Failed to generate or upload Kelvorine report: Error:\n" in result.stderr
    assert uploads == attempts
    if not attempts:
        assert "Failed to authenticate: Make sure you're using the correct API key and secret." in result.stderr
    assert "index.html" in _files_below(tmp_path / "out")
    assert f"report:         {tmp_path / 'out' / 'index.html'}" in result.stderr
    assert "decryption key" not in result.stderr


def _files_below(directory):
    return {str(p.relative_to(directory)): p.read_bytes() for p in directory.rglob("*") if p.is_file()}
