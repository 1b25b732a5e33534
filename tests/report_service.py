"""A small report service for the tests of the report-service client.

It speaks the two endpoints (POST .../v1/jobs/create and POST .../v1/jobs/<id>/report), listens on
127.0.0.1 only, over HTTPS with a certificate made for the test (or plain HTTP when asked), and
answers each endpoint from a script of replies: a status, a body and an optional delay. Every request
is recorded with its CLOCK_MONOTONIC arrival time, so tests can order requests against the client's
log lines. Everything is bounded: delays are capped and cut short when the service stops, and past
MAX_REQUESTS requests the service closes connections without answering.
"""

from __future__ import annotations

import json
import re
import ssl
import subprocess
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Optional, Union

MAX_REQUESTS = 100
MAX_DELAY_SECONDS = 15.0
MAX_BODY_BYTES = 16 << 20

CREATE_PATH = re.compile(r"(?P<prefix>/*)v1/jobs/create")
UPLOAD_PATH = re.compile(r"(?P<prefix>/*)v1/jobs/(?P<job_id>[^/]+)/report")

JsonBody = Union[dict, list, str, None]


@dataclass(frozen=True)
class Reply:
    status: int = 200
    # JSON-encoded unless given as bytes (then sent as it is).
    body: Union[JsonBody, bytes] = None
    delay: float = 0.0

    def encoded_body(self) -> bytes:
        return self.body if isinstance(self.body, bytes) else json.dumps(self.body).encode()


@dataclass(frozen=True)
class Request:
    time: float
    path: str
    headers: dict
    body: bytes


@dataclass(frozen=True)
class Certificate:
    cert: Path
    key: Path


def make_certificate(directory: Path, name: str, subject_alt_names: str) -> Certificate:
    """A self-signed certificate for `subject_alt_names` (openssl syntax), valid for one day."""
    directory.mkdir(parents=True, exist_ok=True)
    cert, key = directory / f"{name}.pem", directory / f"{name}.key"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", str(key), "-out", str(cert), "-days", "1", "-subj", "/CN=kelvorine test service",
         "-addext", f"subjectAltName={subject_alt_names}"],
        check=True,
        capture_output=True,
        timeout=60,
    )
    return Certificate(cert, key)


@dataclass
class Script:
    """Replies per endpoint, used in order; the last one repeats."""

    create: list = field(default_factory=lambda: [Reply(200, {"id": "0" * 32, "download_key": "dk"})])
    upload: list = field(default_factory=lambda: [Reply(200, "ok")])

    @staticmethod
    def pick(replies: list, index: int) -> Reply:
        return replies[min(index, len(replies) - 1)]


class ReportService:
    def __init__(self, certificate: Optional[Certificate], script: Optional[Script] = None):
        self.script = script or Script()
        self.requests: list[Request] = []
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._tls = None
        if certificate is not None:
            self._tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self._tls.load_cert_chain(certificate.cert, certificate.key)
        self._server = _Server(("127.0.0.1", 0), _Handler, self)
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)

    @property
    def url(self) -> str:
        scheme = "https" if self._tls else "http"
        return f"{scheme}://127.0.0.1:{self._server.server_address[1]}"

    def requests_to(self, pattern: re.Pattern) -> list[Request]:
        with self._lock:
            return [r for r in self.requests if pattern.fullmatch(r.path)]

    def __enter__(self) -> "ReportService":
        self._thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self._stopping.set()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=10)

    # Called by the handler threads.
    def _record(self, request: Request) -> Optional[Reply]:
        with self._lock:
            if len(self.requests) >= MAX_REQUESTS:
                return None
            self.requests.append(request)
            if CREATE_PATH.fullmatch(request.path):
                replies, count = self.script.create, sum(1 for r in self.requests if CREATE_PATH.fullmatch(r.path))
            elif UPLOAD_PATH.fullmatch(request.path):
                replies, count = self.script.upload, sum(1 for r in self.requests if UPLOAD_PATH.fullmatch(r.path))
            else:
                return Reply(404, "not found")
        return Script.pick(replies, count - 1)

    def _wrap(self, sock):
        if self._tls is None:
            return sock
        sock.settimeout(10)
        return self._tls.wrap_socket(sock, server_side=True)

    def _sleep(self, seconds: float) -> None:
        self._stopping.wait(min(seconds, MAX_DELAY_SECONDS))


class _Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, handler, service: ReportService):
        self.service = service
        super().__init__(address, handler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs here, on the connection's own thread, not in the accept loop.
        try:
            request = self.service._wrap(request)
        except (ssl.SSLError, OSError):
            return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass  # clients that hang up early are part of the tests


class _Handler(BaseHTTPRequestHandler):
    server: _Server

    def log_message(self, format, *args):
        pass

    def do_POST(self):
        arrived = time.monotonic()
        length = int(self.headers.get("Content-Length") or 0)
        if length > MAX_BODY_BYTES:
            self.close_connection = True
            return
        body = self.rfile.read(length) if length else b""
        service = self.server.service
        # The target as sent: self.path has its leading slashes collapsed by the standard library.
        target = self.requestline.split(" ")[1]
        reply = service._record(Request(arrived, target, dict(self.headers.items()), body))
        if reply is None:
            self.close_connection = True
            return
        if reply.delay:
            service._sleep(reply.delay)
        payload = reply.encoded_body()
        self.send_response(reply.status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)
