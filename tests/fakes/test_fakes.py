"""The fakes checked with plain clients over real sockets."""

from __future__ import annotations

import base64
import concurrent.futures
import gzip
import http.client
import json
import os
import signal
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest
import requests

from tests.fakes import NO_ROUTE, FakeService, Frame, Reply
from tests.helpers import read_head

pytest_plugins = ["tests.fakes.fixtures"]

REPO = Path(__file__).resolve().parents[2]


# -- client helpers ------------------------------------------------------------


def connect(service: FakeService, timeout: float = 5.0) -> http.client.HTTPConnection:
    if service.tls:
        return http.client.HTTPSConnection(
            service.url_host, service.port, timeout=timeout, context=ssl.create_default_context()
        )
    return http.client.HTTPConnection(service.url_host, service.port, timeout=timeout)


def call(conn, method, target, body=None, headers=None):
    conn.request(method, target, body=body, headers=headers or {})
    resp = conn.getresponse()
    return resp.status, resp.getheaders(), resp.read()


def fetch(service, method, target, body=None, headers=None):
    conn = connect(service)
    try:
        return call(conn, method, target, body, headers)
    finally:
        conn.close()


def raw_exchange(port: int, data: bytes) -> bytes:
    """Send bytes exactly as given and read one response head."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
        sock.sendall(data)
        return read_head(sock)[0]


class RawWS:
    """Minimal WebSocket client that exposes frames exactly as sent by the server."""

    def __init__(self, sock: socket.socket, status: int, head: bytes, rest: bytes):
        self.sock, self.status, self.head, self.buf = sock, status, head, rest

    @classmethod
    def open(cls, service: FakeService, target: str = "/ws", headers=()) -> "RawWS":
        sock = socket.create_connection(("127.0.0.1", service.port), timeout=5)
        if service.tls:
            sock = ssl.create_default_context().wrap_socket(sock, server_hostname=service.url_host)
        lines = [
            f"GET {target} HTTP/1.1",
            f"Host: {service.url_host}:{service.port}",
            "Upgrade: websocket",
            "Connection: Upgrade",
            "Sec-WebSocket-Key: " + base64.b64encode(os.urandom(16)).decode(),
            "Sec-WebSocket-Version: 13",
            *(f"{k}: {v}" for k, v in headers),
        ]
        sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        head, rest = read_head(sock)
        return cls(sock, int(head.split()[1]), head, rest)

    def _read(self, n: int) -> bytes | None:
        while len(self.buf) < n:
            try:
                chunk = self.sock.recv(65536)
            except (ConnectionResetError, ssl.SSLError):
                chunk = b""
            if not chunk:
                return None
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def recv(self) -> tuple[int, bytes] | None:
        """Next (opcode, payload), or None once the connection is gone."""
        head = self._read(2)
        if head is None:
            return None
        length = head[1] & 0x7F
        if length == 126:
            length = struct.unpack("!H", self._read(2))[0]
        elif length == 127:
            length = struct.unpack("!Q", self._read(8))[0]
        payload = self._read(length)
        return (head[0] & 0x0F, payload) if payload is not None else None

    def send(self, opcode: int, payload: bytes) -> None:
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        assert len(payload) < 126
        self.sock.sendall(bytes([0x80 | opcode, 0x80 | len(payload)]) + mask + masked)

    def close(self) -> None:
        self.sock.close()


TEXT, BINARY, CLOSE, PING, PONG = 1, 2, 8, 9, 10


@pytest.fixture
def svc():
    with FakeService("svc") as service:
        yield service


# -- recording -----------------------------------------------------------------

GZIPPED = gzip.compress(b'{"a": 1}', mtime=0)

RECORDING_CASES = {
    "raw query and header spelling": (
        b"GET /q?a=1&b=%E4%B8%AD&a=2 HTTP/1.1\r\nHost: x\r\nX-Dup: 1\r\nx-dup: 2\r\nX-CamelCase: v\r\n\r\n",
        dict(
            method="GET", path="/q", query="a=1&b=%E4%B8%AD&a=2", version="HTTP/1.1", body=b"",
            headers=(("Host", "x"), ("X-Dup", "1"), ("x-dup", "2"), ("X-CamelCase", "v")),
        ),
        [("a", "1"), ("b", "中"), ("a", "2")],
    ),
    "binary body": (
        b"POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\n\x00\xff\r\n\x80\x7f",
        dict(method="POST", path="/up", query="", body=b"\x00\xff\r\n\x80\x7f"),
        [],
    ),
    "compressed body kept as sent": (
        b"POST /gz HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\nContent-Length: %d\r\n\r\n%s"
        % (len(GZIPPED), GZIPPED),
        dict(body=GZIPPED),
        [],
    ),
    "chunked body reassembled": (
        b"PUT /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
        dict(method="PUT", body=b"hello world"),
        [],
    ),
    "HTTP/1.0 without headers": (
        b"DELETE /old/1 HTTP/1.0\r\n\r\n",
        dict(method="DELETE", version="HTTP/1.0", headers=()),
        [],
    ),
    "escaped path, empty query": (
        b"GET /a%2Fb/c%20d? HTTP/1.1\r\nHost: x\r\n\r\n",
        dict(path="/a%2Fb/c%20d", query="", target="/a%2Fb/c%20d?"),
        [],
    ),
}


@pytest.mark.parametrize("raw,expected,params", RECORDING_CASES.values(), ids=RECORDING_CASES.keys())
def test_request_recorded_as_sent(svc, raw, expected, params):
    response = raw_exchange(svc.port, raw)
    assert b" 404 " in response.split(b"\r\n")[0]
    rec = svc.wait_for_requests(1)[0]
    for field, value in expected.items():
        assert getattr(rec, field) == value, field
    if "target" not in expected:
        assert rec.target == raw.split(b" ")[1].decode()
    assert rec.query_params() == params


def test_header_lookup_and_body_helpers(svc):
    fetch(svc, "POST", "/f", body=b"x=1&y=%E4%B8%AD&x=2",
          headers={"X-Token": "t1", "Content-Type": "application/x-www-form-urlencoded"})
    rec = svc.last_request()
    assert rec.header("x-token") == "t1" and rec.header("absent") is None
    assert rec.form() == [("x", "1"), ("y", "中"), ("x", "2")]
    assert svc.requests_to("/f", "post") == [rec]


def test_wait_for_requests_times_out_with_what_arrived(svc):
    fetch(svc, "GET", "/only")
    start = time.monotonic()
    with pytest.raises(TimeoutError, match="/only"):
        svc.wait_for_requests(2, timeout=0.2)
    assert time.monotonic() - start < 1


# -- scripted replies ----------------------------------------------------------


async def _async_handler(rec):
    return Reply(status=201, body={"len": len(rec.body)})


REPLY_CASES = {
    "json body": (
        lambda s: s.route("GET", "/j", body={"k": "中"}),
        [("GET", "/j", 200, '{"k": "中"}'.encode(), {"Content-Type": ["application/json"]})],
    ),
    "text body": (
        lambda s: s.route("GET", "/t", body="héllo"),
        [("GET", "/t", 200, "héllo".encode(), {"Content-Type": ["text/plain; charset=utf-8"]})],
    ),
    "bytes with content type": (
        lambda s: s.route("GET", "/csv", body=b"a,b\n1,2\n", content_type="text/csv"),
        [("GET", "/csv", 200, b"a,b\n1,2\n", {"Content-Type": ["text/csv"]})],
    ),
    "status and repeated headers": (
        lambda s: s.route("GET", "/busy", Reply(status=503, body=b"", headers=[("X-A", "1"), ("X-A", "2")])),
        [("GET", "/busy", 503, b"", {"X-A": ["1", "2"]})],
    ),
    "callable sees the request": (
        lambda s: s.route("GET", "/echo", lambda rec: {"q": rec.query}),
        [("GET", "/echo?x=%20", 200, b'{"q": "x=%20"}', {})],
    ),
    "async callable": (
        lambda s: s.route("POST", "/a", _async_handler),
        [("POST", "/a", 201, b'{"len": 0}', {})],
    ),
    "one-shot queue before standing route": (
        lambda s: (s.route("GET", "/r", body="ok"), s.enqueue("GET", "/r", Reply(status=500), Reply(status=502))),
        [("GET", "/r", 500, b"", {}), ("GET", "/r", 502, b"", {}), ("GET", "/r", 200, b"ok", {})],
    ),
    "exact target before path, method before wildcard": (
        lambda s: (s.route("GET", "/k?codes=A", body="A"), s.route("GET", "/k", body="any"),
                   s.route("*", "/k", body="star")),
        [("GET", "/k?codes=A", 200, b"A", {}), ("GET", "/k?codes=B", 200, b"any", {}),
         ("POST", "/k", 200, b"star", {})],
    ),
    "longest prefix": (
        lambda s: (s.route("GET", "/nas/*", body="nas"), s.route("GET", "/nas/daily/*", body="daily")),
        [("GET", "/nas/x.csv", 200, b"nas", {}), ("GET", "/nas/daily/600000.csv", 200, b"daily", {})],
    ),
    "unknown route": (
        lambda s: s.route("GET", "/known", body="x"),
        [("POST", "/known", 404, None, {"X-Fake-No-Route": ["1"]}), ("GET", "/nope", 404, None, {})],
    ),
}


@pytest.mark.parametrize("setup,exchanges", REPLY_CASES.values(), ids=REPLY_CASES.keys())
def test_scripted_replies(svc, setup, exchanges):
    setup(svc)
    conn = connect(svc)
    for method, target, status, body, headers in exchanges:
        got_status, got_headers, got_body = call(conn, method, target)
        assert got_status == status, target
        if body is None:
            assert json.loads(got_body)["error"] == NO_ROUTE
        else:
            assert got_body == body
        for name, values in headers.items():
            assert [v for k, v in got_headers if k.lower() == name.lower()] == values
    conn.close()


def test_failing_handler_answers_500_and_is_reported(svc):
    svc.route("GET", "/boom", lambda rec: 1 / 0)
    status, _, body = fetch(svc, "GET", "/boom")
    assert status == 500 and b"ZeroDivisionError" in body
    assert len(svc.errors) == 1


def test_drop_resets_the_connection(svc):
    svc.route("GET", "/drop", drop=True)
    with pytest.raises((http.client.RemoteDisconnected, ConnectionResetError)):
        fetch(svc, "GET", "/drop")


def test_served_file_with_delay(svc, tmp_path):
    csv = tmp_path / "trade_dates.SSE.csv"
    csv.write_text("trade_date\n20240102\n")
    svc.serve_file("/nas/trade_dates.SSE.csv", csv, delay=0.2)
    start = time.monotonic()
    status, headers, body = fetch(svc, "GET", "/nas/trade_dates.SSE.csv")
    assert time.monotonic() - start >= 0.2
    assert (status, body) == (200, b"trade_date\n20240102\n")
    assert dict(headers)["Content-Type"].startswith("text/csv")


def test_delay_does_not_block_other_requests(svc):
    svc.route("GET", "/slow", body="slow", delay=1.0)
    svc.route("GET", "/fast", body="fast")
    slow = threading.Thread(target=fetch, args=(svc, "GET", "/slow"))
    slow.start()
    svc.wait_for_requests(1)
    start = time.monotonic()
    assert fetch(svc, "GET", "/fast")[2] == b"fast"
    assert time.monotonic() - start < 0.5
    slow.join()


def test_concurrent_delayed_requests_are_served_in_parallel(svc):
    svc.route("GET", "/nas/*", lambda rec: Reply(body=rec.path, delay=0.2))
    paths = [f"/nas/{i:06d}.csv" for i in range(30)]
    start = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(len(paths)) as pool:
        bodies = list(pool.map(lambda p: fetch(svc, "GET", p)[2], paths))
    assert time.monotonic() - start < 2.0  # 6 s if served one by one
    assert bodies == [p.encode() for p in paths]


@pytest.mark.parametrize("reuse,expected", [(True, 1), (False, 3)])
def test_connections_are_counted(svc, reuse, expected):
    svc.route("GET", "/k", body="x")
    conn = connect(svc)
    for _ in range(3):
        if not reuse:
            conn.close()
            conn = connect(svc)
        assert call(conn, "GET", "/k")[0] == 200
    conn.close()
    assert svc.connections_accepted == expected
    assert len({r.connection for r in svc.requests}) == expected
    svc.clear()
    assert svc.connections_accepted == 0 and svc.requests == []


def test_stop_is_prompt_with_work_in_flight():
    service = FakeService("busy").start()
    service.route("GET", "/hang", delay=60)
    outcome = {}

    def hang():
        try:
            outcome["reply"] = fetch(service, "GET", "/hang")
        except (OSError, http.client.HTTPException) as exc:
            outcome["error"] = exc

    hung = threading.Thread(target=hang)
    hung.start()
    ws = RawWS.open(service, "/ws")
    service.wait_for_requests(1)
    start = time.monotonic()
    service.stop()
    assert time.monotonic() - start < 3
    assert ws.recv() is None
    hung.join(timeout=5)
    assert "error" in outcome
    with pytest.raises(ConnectionError):
        socket.create_connection(("127.0.0.1", service.port), timeout=1)


# -- HTTPS ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "kind,host,error",
    [
        ("trusted", "localhost", None),
        ("trusted", "127.0.0.1", None),
        ("untrusted", "localhost", "unable to get local issuer certificate"),
        ("wrong_name", "localhost", "Hostname mismatch"),
    ],
)
def test_https_verification(pki, kind, host, error):
    with FakeService("tls", tls=pki.server_context(kind), url_host=host) as service:
        service.route("GET", "/hello", body="hi")
        assert service.url == f"https://{host}:{service.port}"
        if error is None:
            assert fetch(service, "GET", "/hello")[2] == b"hi"
            # requests keeps its own trust store; the fixture points it at the CA too.
            assert requests.get(service.url + "/hello", timeout=5).text == "hi"
            assert service.last_request().target == "/hello"
        else:
            with pytest.raises(ssl.SSLCertVerificationError, match=error):
                fetch(service, "GET", "/hello")
            assert service.requests == []


def test_ssl_cert_file_points_at_the_trusted_ca(pki):
    assert os.environ["SSL_CERT_FILE"] == str(pki.ca_file)
    assert pki.ca_file.read_bytes().startswith(b"-----BEGIN CERTIFICATE-----")


# -- WebSocket --------------------------------------------------------------------


def test_ws_handshake_and_frames_recorded(svc):
    ws = RawWS.open(svc, "/ws?channel=sdk&token=abc", headers=[("X-Client", "velkor")])
    assert ws.status == 101
    conn = svc.ws.wait_connected()
    assert conn.target == "/ws?channel=sdk&token=abc"
    assert conn.request.header("x-client") == "velkor"
    ws.send(TEXT, "订阅".encode())
    ws.send(BINARY, b"\x00\xff")
    ws.send(PING, b"hb")
    assert ws.recv() == (PONG, b"hb")
    assert svc.ws.wait_for_frames(2) == [Frame("text", "订阅"), Frame("binary", b"\x00\xff")]
    assert conn.frames[2] == Frame("ping", b"hb")
    assert svc.requests == []  # upgrades are not counted as REST requests
    ws.close()


def test_ws_push_reaches_client_unchanged(svc):
    ws = RawWS.open(svc)
    svc.ws.wait_connected()
    svc.ws.send_text("行情")
    svc.ws.send_binary(b"\x01\x02\x00")
    svc.ws.send_json({"a": [1]})
    assert [ws.recv() for _ in range(3)] == [(TEXT, "行情".encode()), (BINARY, b"\x01\x02\x00"), (TEXT, b'{"a": [1]}')]
    ws.close()


@pytest.mark.parametrize(
    "action,close_payload",
    [
        (lambda ws: ws.close(4001, "bye"), struct.pack("!H", 4001) + b"bye"),
        (lambda ws: ws.close_without_status(), b""),
        (lambda ws: ws.abort(), None),
    ],
    ids=["close with code", "close without status", "abort"],
)
def test_ws_server_side_endings(svc, action, close_payload):
    ws = RawWS.open(svc)
    conn = svc.ws.wait_connected()
    action(svc.ws)
    if close_payload is None:
        assert ws.recv() is None  # no close frame, just gone
    else:
        assert ws.recv() == (CLOSE, close_payload)
        ws.send(CLOSE, close_payload)
        assert ws.recv() is None  # server then closes TCP
    conn.wait_closed()
    assert svc.ws.open_connections == []
    ws.close()


def test_ws_client_close_is_answered_and_recorded(svc):
    ws = RawWS.open(svc)
    conn = svc.ws.wait_connected()
    ws.send(CLOSE, struct.pack("!H", 1000) + b"done")
    assert ws.recv() == (CLOSE, struct.pack("!H", 1000))
    assert ws.recv() is None
    conn.wait_closed()
    assert conn.client_close == (1000, "done")
    ws.close()


@pytest.mark.parametrize("status,body", [(403, "forbidden"), (401, "bad token")])
def test_ws_refused_handshake(svc, status, body):
    svc.ws.refuse(status, body=body)
    ws = RawWS.open(svc, "/ws?token=x")
    assert ws.status == status and ws.buf == body.encode()
    ws.close()
    assert svc.ws.connections == [] and svc.ws.handshakes[0].target == "/ws?token=x"
    ws = RawWS.open(svc)  # refusal was one-shot
    assert ws.status == 101
    ws.close()


def test_ws_delayed_handshake_leaves_http_responsive(svc):
    svc.route("GET", "/ping", body="pong")
    svc.ws.delay_handshake(0.5)
    result = {}
    opener = threading.Thread(target=lambda: result.update(ws=RawWS.open(svc), at=time.monotonic()))
    start = time.monotonic()
    opener.start()
    svc.ws.wait_handshakes(1)
    assert fetch(svc, "GET", "/ping")[2] == b"pong"
    assert time.monotonic() - start < 0.4
    opener.join()
    assert result["ws"].status == 101 and result["at"] - start >= 0.5
    result["ws"].close()


def test_ws_auto_reply(svc):
    svc.ws.on_text({"action": "subscribe"}, lambda text: {"ack": json.loads(text)["topic"]})
    svc.ws.on_text("hello", ["hi", b"\x00"])
    ws = RawWS.open(svc)
    ws.send(TEXT, b'{"action": "other"}')
    ws.send(TEXT, b'{"action": "subscribe", "topic": "600000"}')
    ws.send(TEXT, b"hello there")
    assert [ws.recv() for _ in range(3)] == [(TEXT, b'{"ack": "600000"}'), (TEXT, b"hi"), (BINARY, b"\x00")]
    ws.close()


def test_ws_controls_need_a_connection(svc):
    with pytest.raises(RuntimeError, match="no open WebSocket"):
        svc.ws.send_text("x")
    with pytest.raises(TimeoutError):
        svc.ws.wait_connected(timeout=0.1)


# -- fixtures and demo runner ---------------------------------------------------


def test_fixture_services_use_the_parametrised_scheme(scheme, gateway, data_service, strategy_service):
    for service in (gateway, data_service, strategy_service):
        assert service.url.startswith(f"{scheme}://")
        service.route("GET", "/x", body=service.name)
        assert fetch(service, "GET", "/x")[2] == service.name.encode()
    ws = RawWS.open(gateway, "/ws?channel=sdk")
    assert ws.status == 101
    gateway.ws.wait_connected().send_text("tick")
    assert ws.recv() == (TEXT, b"tick")
    ws.close()


@pytest.mark.parametrize("https", [False, True], ids=["http", "https"])
def test_demo_runner(tmp_path, https):
    port_file = tmp_path / "fakes.json"
    cmd = [sys.executable, "-m", "tests.fakes", "--port-file", str(port_file)] + (["--https"] if https else [])
    env = dict(os.environ, PYTHONPATH=str(REPO))
    proc = subprocess.Popen(cmd, cwd=REPO, env=env, stdout=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 20
        while not port_file.exists():
            assert proc.poll() is None, "runner exited early"
            assert time.monotonic() < deadline, "runner did not write its port file"
            time.sleep(0.05)
        info = json.loads(port_file.read_text())
        verify = info["ca_file"] if https else True
        login = requests.post(info["gateway"] + "/api/user/token/", json={}, verify=verify, timeout=5).json()
        assert set(login) == {"token", "userId"}
        dates = requests.get(info["data_service"] + "/nas/trade_dates.SSE.csv", verify=verify, timeout=5)
        assert dates.text.splitlines()[:2] == ["exchange,trade_date", "SSE,20240102"]
        kline = requests.get(info["data_service"] + "/kline_server/kline?codes=600000.SSE,000001.SZSE",
                             verify=verify, timeout=5)
        assert {line.split(",")[0] for line in kline.text.splitlines()[1:]} == {"600000.SSE", "000001.SZSE"}
        assert info["gateway_ws"].startswith("wss://" if https else "ws://")
    finally:
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=10) == 0
    assert not port_file.exists()
    if https:  # the throwaway CA goes with the services
        assert not Path(info["ca_file"]).parent.exists()
