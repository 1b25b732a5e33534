"""The report-service client (store/) against a report service of our own (tests/report_service.py).

The client runs in a small driver program built with the native tests (tests/drivers/
store_driver.cpp): it reads the credentials from the environment, registers a session, optionally
watches the registration and uploads a given archive, and prints every log line of the session (all
levels) and every outcome as JSON lines. The service listens on 127.0.0.1 over HTTPS with a
certificate made for the test, which the client is told to trust through SSL_CERT_FILE.
"""

from __future__ import annotations

import base64
import json
import os
import secrets
import time
import uuid
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

import pytest

from conftest import clean_environment, run_process
from report_service import CREATE_PATH, UPLOAD_PATH, Certificate, Reply, ReportService, Script, make_certificate

DRIVER = Path(__file__).resolve().parent.parent / "build" / "native-tests" / "kelvorine_store_driver"

# The key as a user might write it, and the form in which it is sent.
ACCESS_KEY = "67E5504410B1426F9247BB680E5FE0C8"
SENT_ACCESS_KEY = "67e55044-10b1-426f-9247-bb680e5fe0c8"
# URL-safe base64 without its padding, sent re-encoded with padding.
ACCESS_SECRET = base64.urlsafe_b64encode(b"\xfb\xff a secret for the tests").decode().rstrip("=")
SENT_ACCESS_SECRET = base64.urlsafe_b64encode(b"\xfb\xff a secret for the tests").decode()
AUTHORIZATION = "Basic " + base64.b64encode(f"{SENT_ACCESS_KEY}:{SENT_ACCESS_SECRET}".encode()).decode()

AUTHENTICATION_MESSAGE = "Make sure you're using the correct API key and secret."
REGISTRATION_ERROR_LINE = "=kelvorine= Failed to register with the server: "
UPLOAD_ERROR_LINE = "=kelvorine= Failed to finish the job: "

# Variables that would point the client elsewhere than the test service or its certificate.
_NETWORK_VARIABLES = ("CURL_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR", "http_proxy", "https_proxy",
                      "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY")


@dataclass
class Keys:
    job_id: str
    download_key: str
    report_key: str


@pytest.fixture
def keys() -> Keys:
    return Keys(str(uuid.uuid4()), "download-" + secrets.token_urlsafe(12), base64.b64encode(os.urandom(39)).decode())


@pytest.fixture(scope="module")
def certificates(tmp_path_factory) -> dict[str, Certificate]:
    directory = tmp_path_factory.mktemp("certificates")
    return {
        "loopback": make_certificate(directory, "loopback", "DNS:localhost,IP:127.0.0.1"),
        "other_name": make_certificate(directory, "other", "DNS:reports.example.invalid"),
    }


@pytest.fixture
def archive(tmp_path: Path) -> Path:
    path = tmp_path / "report.archive"
    path.write_bytes(b"ZEB1" + os.urandom(50_000))
    return path


@dataclass
class DriverRun:
    returncode: int
    stdout: str
    stderr: str
    elapsed: float

    @property
    def events(self) -> list[dict]:
        return [json.loads(line) for line in self.stdout.splitlines()]

    def logs(self, level: Optional[str] = None) -> list[dict]:
        return [e for e in self.events if "log" in e and (level is None or e["log"] == level)]

    def one(self, name: str):
        found = [e[name] for e in self.events if name in e]
        assert len(found) == 1, (name, self.stdout, self.stderr)
        return found[0]

    def has(self, name: str) -> bool:
        return any(name in e for e in self.events)

    def assert_keeps_secrets(self, keys: Keys) -> None:
        """Nothing but the two outcome events may carry a key; the secret and the authorization
        header appear nowhere, at any log level."""
        public = "\n".join(line for line in self.stdout.splitlines()
                           if not line.startswith(('{"keys"', '{"registration"'))) + self.stderr
        for secret in (ACCESS_SECRET, SENT_ACCESS_SECRET, AUTHORIZATION, AUTHORIZATION.split()[1],
                       keys.download_key, keys.report_key):
            assert secret not in public


@pytest.fixture
def run_driver(tmp_path: Path):
    if not DRIVER.is_file():
        pytest.fail(f"{DRIVER} is missing: build it with the native tests "
                    "(cmake --build build/native-tests --target kelvorine_native_tests)")

    def run(server: str, *, trust: Optional[Certificate], keys: Optional[Keys] = None,
            archive: Optional[Path] = None, time_limit_ms: int = 20_000, watch_ms: int = 0,
            credentials: Optional[dict] = None) -> DriverRun:
        env = {name: None for name in _NETWORK_VARIABLES}
        env.update(credentials if credentials is not None else
                   {"KELVORINE_ACCESS_KEY": ACCESS_KEY, "KELVORINE_ACCESS_SECRET": ACCESS_SECRET})
        if trust is not None:
            env["SSL_CERT_FILE"] = str(trust.cert)
        command = [str(DRIVER), server, "--watch-ms", str(watch_ms)]
        if archive is not None:
            command += ["--archive", str(archive), "--time-limit-ms", str(time_limit_ms),
                        "--report-key", keys.report_key if keys else "unused"]
        start = time.monotonic()
        result = run_process(command, env=clean_environment(tmp_path, env), timeout=60)
        run = DriverRun(result.returncode, result.stdout, result.stderr, time.monotonic() - start)
        assert run.returncode == 0, run.stderr
        assert run.has("exit"), run.stdout
        return run

    return run


def service(certificates, script: Script, tls: bool = True) -> ReportService:
    return ReportService(certificates["loopback"] if tls else None, script)


@pytest.mark.parametrize(
    "answer, tls, base_suffix",
    [
        pytest.param("object", True, "", id="https"),
        pytest.param("array", True, "", id="https-array-answer"),
        pytest.param("object", False, "", id="plain-http-to-loopback"),
        # The base address is used as given: a trailing slash doubles the one before v1.
        pytest.param("object", True, "/", id="base-address-with-trailing-slash"),
    ],
)
def test_registers_then_uploads_the_archive_and_returns_both_keys(
        run_driver, certificates, keys, archive, answer, tls, base_suffix):
    created = ({"id": keys.job_id.replace("-", "").upper(), "download_key": keys.download_key, "other": 1}
               if answer == "object" else [keys.job_id, keys.download_key])
    with service(certificates, Script(create=[Reply(200, created)], upload=[Reply(200, "stored")]), tls) as s:
        run = run_driver(s.url + base_suffix, trust=certificates["loopback"], keys=keys, archive=archive,
                         watch_ms=5_000)
        creates, uploads = s.requests_to(CREATE_PATH), s.requests_to(UPLOAD_PATH)

    assert run.one("keys") == {"download_key": keys.download_key, "decryption_key": keys.report_key}
    # What job_status shows once the job is registered.
    assert run.one("registration") == {"id": keys.job_id, "download_key": keys.download_key}
    assert [r.path for r in creates] == [base_suffix + "/v1/jobs/create"]
    assert [r.path for r in uploads] == [f"{base_suffix}/v1/jobs/{keys.job_id}/report"]
    upload = uploads[0]
    assert upload.body == archive.read_bytes()
    assert upload.headers["Content-Length"] == str(archive.stat().st_size)
    for request in creates + uploads:
        assert request.headers["Authorization"] == AUTHORIZATION
    assert creates[0].body == b"" and creates[0].headers["Content-Length"] == "0"
    assert run.logs("error") == []
    assert run.logs("debug"), "the whole session is logged at debug level"
    run.assert_keeps_secrets(keys)


@pytest.mark.parametrize(
    "status, registration_text, upload_failure",
    [
        pytest.param(401, f"authorization failure ({AUTHENTICATION_MESSAGE})",
                     f"Failed to authenticate: {AUTHENTICATION_MESSAGE}", id="401"),
        # Still unregistered: the upload waits about five seconds for a registration first.
        pytest.param(403, "unregistered (HTTP status 403 from {url}/v1/jobs/create)",
                     "Registration failed: HTTP status 403 from {url}/v1/jobs/create", id="403"),
    ],
)
def test_registration_refused_below_500_is_not_retried_and_fails_the_upload(
        run_driver, certificates, keys, archive, status, registration_text, upload_failure):
    with service(certificates, Script(create=[Reply(status, "no")])) as s:
        run = run_driver(s.url, trust=certificates["loopback"], keys=keys, archive=archive)
        registration_text, upload_failure = registration_text.format(url=s.url), upload_failure.format(url=s.url)
        assert len(s.requests_to(CREATE_PATH)) == 1
        assert s.requests_to(UPLOAD_PATH) == []

    assert run.one("upload_error") == (
        f"Error:\n{upload_failure}\n\n.\nRegistration status:\n{registration_text}\n\n"
        "Upload status:\nNot started, blocked on job registration."
    )
    assert not run.has("keys")
    assert run.logs("error") == []
    run.assert_keeps_secrets(keys)


@pytest.mark.parametrize(
    "reply, error_text",
    [
        pytest.param(Reply(503, "busy"), "HTTP status 503 from {url}/v1/jobs/create", id="503"),
        pytest.param(Reply(200, b"<html>"), "Invalid job-creation response: the body is not JSON", id="bad-body"),
    ],
)
def test_unavailable_registration_is_retried_with_growing_intervals_and_logged_once_slow(
        run_driver, certificates, keys, reply, error_text):
    with service(certificates, Script(create=[reply])) as s:
        run = run_driver(s.url, trust=certificates["loopback"], keys=keys, watch_ms=3_500)
        arrivals = [r.time for r in s.requests_to(CREATE_PATH)]
        error_text = error_text.format(url=s.url)

    assert len(arrivals) >= 6, arrivals
    gaps = [later - earlier for earlier, later in zip(arrivals, arrivals[1:])]
    # Each wait is at least three quarters of 50 ms doubled per retry (the request adds to it), so
    # the intervals grow and the fifth is longer than 500 ms.
    for retry, gap in enumerate(gaps[:5]):
        assert gap >= 0.75 * 0.050 * 2**retry - 0.002, gaps

    errors = run.logs("error")
    assert errors and all(e["message"] == REGISTRATION_ERROR_LINE + error_text for e in errors)
    # The first four waits are at most 500 ms and stay quiet; the fifth is longer and is logged,
    # after the fifth request and before the sixth.
    assert arrivals[4] < errors[0]["t"] < arrivals[5]
    assert not run.has("registration")
    run.assert_keeps_secrets(keys)


@pytest.mark.parametrize("created", [{"download_key": None}, {}], ids=["null-key", "absent-key"])
def test_registration_without_download_key_uploads_an_empty_body_and_gives_no_keys(
        run_driver, certificates, keys, archive, created):
    with service(certificates, Script(create=[Reply(200, {"id": keys.job_id, **created})])) as s:
        run = run_driver(s.url, trust=certificates["loopback"], keys=keys, archive=archive, watch_ms=5_000)
        uploads = s.requests_to(UPLOAD_PATH)

    assert run.one("registration") == {"id": keys.job_id, "download_key": None}
    assert run.one("keys") is None
    assert len(uploads) == 1
    assert uploads[0].body == b"" and uploads[0].headers["Content-Length"] == "0"
    run.assert_keeps_secrets(keys)


BAD_BODY = "Invalid upload response from {url}/v1/jobs/{job_id}/report: expected JSON null or a string"


@pytest.mark.parametrize(
    "replies, failure",
    [
        pytest.param([Reply(200, {"stored": True})], BAD_BODY, id="object-body"),
        pytest.param([Reply(200, b"")], BAD_BODY, id="empty-body"),
        pytest.param([Reply(500, "oops")], "HTTP status 500 from {url}/v1/jobs/{job_id}/report", id="500"),
        pytest.param([Reply(200, [1]), Reply(200, None)], None, id="second-attempt-succeeds"),
    ],
)
def test_a_bad_upload_response_is_a_failed_attempt_out_of_five(
        run_driver, certificates, keys, archive, replies, failure):
    script = Script(create=[Reply(200, {"id": keys.job_id, "download_key": keys.download_key})], upload=replies)
    with service(certificates, script) as s:
        run = run_driver(s.url, trust=certificates["loopback"], keys=keys, archive=archive)
        uploads = s.requests_to(UPLOAD_PATH)
        url = s.url

    if failure is None:
        assert len(uploads) == 2
        assert run.one("keys") == {"download_key": keys.download_key, "decryption_key": keys.report_key}
        assert [e["message"] for e in run.logs("error")] == [
            UPLOAD_ERROR_LINE + BAD_BODY.format(url=url, job_id=keys.job_id)]
    else:
        failure = failure.format(url=url, job_id=keys.job_id)
        assert len(uploads) == 5
        assert all(u.body == archive.read_bytes() for u in uploads)
        assert [e["message"] for e in run.logs("error")] == [UPLOAD_ERROR_LINE + failure] * 5
        assert run.one("upload_error") == (
            f"Error:\nFailed to finish the job: {failure}\n\n.\nRegistration status:\n"
            f"registered (id: {keys.job_id})\n\nUpload status:\n{failure}"
        )
    run.assert_keeps_secrets(keys)


def test_an_upload_that_outlives_the_time_limit_times_out_and_the_program_exits(
        run_driver, certificates, keys, archive):
    script = Script(create=[Reply(200, {"id": keys.job_id, "download_key": keys.download_key})],
                    upload=[Reply(200, None, delay=10)])
    with service(certificates, script) as s:
        run = run_driver(s.url, trust=certificates["loopback"], keys=keys, archive=archive, time_limit_ms=500)
        assert len(s.requests_to(UPLOAD_PATH)) == 1

    assert run.one("upload_error") == (
        f"Upload timed out.\nRegistration status:\nregistered (id: {keys.job_id})\n\n"
        "Upload status:\ntrying to upload"
    )
    # The program ends with the upload still waiting for its answer.
    assert run.elapsed < 8
    run.assert_keeps_secrets(keys)


@pytest.mark.parametrize(
    "served_with, trusted",
    [("loopback", None), ("other_name", "other_name")],
    ids=["unknown-certificate", "certificate-for-another-name"],
)
def test_the_service_certificate_and_host_name_are_verified(
        run_driver, certificates, keys, served_with, trusted):
    with ReportService(certificates[served_with]) as s:
        run = run_driver(s.url, trust=certificates[trusted] if trusted else None, keys=keys, watch_ms=1_000)
        assert s.requests == []

    statuses = [e["status"] for e in run.events if "status" in e]
    assert statuses[-1].startswith("unregistered (") and "certificate" in statuses[-1].lower(), statuses
    assert not run.has("registration")
    run.assert_keeps_secrets(keys)


@pytest.mark.parametrize(
    "credentials, server, event, message",
    [
        pytest.param({"KELVORINE_ACCESS_KEY": "key-7c1b9e", "KELVORINE_ACCESS_SECRET": ACCESS_SECRET}, None,
                     "credentials_error",
                     "Invalid report-service credentials: KELVORINE_ACCESS_KEY is not a UUID", id="key-not-uuid"),
        pytest.param({"KELVORINE_ACCESS_KEY": ACCESS_KEY, "KELVORINE_ACCESS_SECRET": "s3cr3t+/zz"}, None,
                     "credentials_error",
                     "Invalid report-service credentials: KELVORINE_ACCESS_SECRET is not URL-safe base64 text",
                     id="secret-not-url-safe-base64"),
        pytest.param(None, "http://192.0.2.10:8080", "session_error",
                     "Refusing to send report-service credentials over plain HTTP to http://192.0.2.10:8080: use an "
                     "https:// address (plain http:// is accepted only for a loopback address)",
                     id="plain-http-to-another-host"),
        pytest.param({"KELVORINE_ACCESS_KEY": ACCESS_KEY}, None, None, None, id="secret-missing"),
    ],
)
def test_without_a_usable_session_nothing_is_sent_and_there_are_no_keys(
        run_driver, certificates, keys, archive, credentials, server, event, message):
    with service(certificates, Script()) as s:
        run = run_driver(server or s.url, trust=certificates["loopback"], keys=keys, archive=archive,
                         credentials=credentials)
        assert s.requests == []

    for name in ("credentials_error", "session_error"):
        assert run.has(name) == (name == event)
    if event:
        assert run.one(event) == message
    assert run.one("keys") is None
    for value in (credentials or {}).values():
        assert value not in run.stdout + run.stderr
    run.assert_keeps_secrets(keys)
