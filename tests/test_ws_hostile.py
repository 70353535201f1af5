"""WebSocket client against servers that break the protocol, overflow it or
vanish mid-close: the process survives, every stream that dies says so, and
the closing handshake is bounded."""

import os
import socket
import ssl
import struct
import threading
import time

import pytest

import velkor._testhooks as th
import velkor.trade as vt
from tests.fakes.raw_ws import BINARY, CLOSE, TEXT, RawPeer, close_frame, frame
from tests.test_ws import Loop

MAX_MESSAGE = 64 << 20
CLOSE_TIMEOUT = 3.0


@pytest.fixture
def peer():
    with RawPeer() as p:
        yield p


@pytest.fixture(params=["ws", "wss"])
def any_peer(request, pki):
    with RawPeer(pki.server_context("trusted") if request.param == "wss" else None) as p:
        yield p


def opened(peer):
    loop = Loop(peer.url)
    conn = peer.accept()
    loop.wait(1)
    return loop, conn


def assert_failed(loop, text):
    events = loop.finish()
    assert [e[0] for e in events] == ["open", "error", "close"], events
    assert type(events[1][1]) is ConnectionError and text in str(events[1][1])
    assert events[2] == ("close", None, None)
    return events


@pytest.mark.parametrize("opcode", [BINARY, TEXT])
@pytest.mark.parametrize("declared", [2**63 - 1, 2**40, 2**35, MAX_MESSAGE + 1])
def test_oversized_frame_header_ends_the_connection_with_1009(peer, opcode, declared):
    # Ten bytes: the header alone, declaring more than the bound.
    loop, conn = opened(peer)
    conn.send(frame(opcode, length=declared))
    assert conn.read_close() == (1009, b"")
    conn.close()
    assert_failed(loop, f"larger than {MAX_MESSAGE} bytes")


def test_fragments_adding_up_past_the_bound_end_the_connection(peer):
    loop, conn = opened(peer)
    conn.send(frame(BINARY, b"x" * (1 << 20), fin=False))
    conn.send(frame(0, length=MAX_MESSAGE - (1 << 20) + 1))
    assert conn.read_close() == (1009, b"")
    conn.close()
    assert_failed(loop, "larger than")


def test_a_message_at_the_bound_arrives_whole(peer):
    got = []
    loop = Loop(peer.url, on_data=lambda ws, data: got.append(len(data)))
    conn = peer.accept()
    loop.wait(1)
    conn.send(frame(BINARY, b"\x01" * MAX_MESSAGE))
    loop.wait(2, timeout=30)
    conn.send(close_frame(1000))
    assert conn.read_close() == (1000, b"")
    conn.close()
    assert loop.finish()[-1] == ("close", 1000, "") and got == [MAX_MESSAGE]


# Every allocation from 128 KiB up is its own mapping and goes back to the
# system when freed (also under AddressSanitizer, without its quarantine), so
# the sizes the memory tests measure count what the client holds.
PLAIN_ALLOCATOR = {"MALLOC_MMAP_THRESHOLD_": "131072"}
if os.environ.get("ASAN_OPTIONS"):
    PLAIN_ALLOCATOR["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"] + ":quarantine_size_mb=0"

MEMORY_CLIENT = """
import sys, threading, time, velkor._testhooks as th
def vm(field):
    for line in open("/proc/self/status"):
        if line.startswith(field):
            return int(line.split()[1])
marks = {}
got = threading.Event()
def on_open(ws):
    marks["open"] = (vm("VmSize:"), vm("VmRSS:"))
def on_data(ws, data, data_type, flag):
    if data == "mark":
        marks["mark"] = (vm("VmSize:"), vm("VmRSS:"))
        got.set()
ws = th.WebSocket(sys.argv[1], on_open=on_open, on_data=on_data)
threading.Thread(target=ws.run_forever, daemon=True).start()
got.wait(30)
print((marks["mark"][0] - marks["open"][0]) // 1024, (marks["mark"][1] - marks["open"][1]) // 1024)
"""


def run_memory_client(python, peer, script, client=MEMORY_CLIENT):
    """Runs `client` in its own process, where peer's `script(conn)` plays;
    returns its growth in MiB of address space and of resident memory."""
    server = threading.Thread(target=lambda: script(peer.accept(timeout=20)))
    server.start()
    done = python(client, timeout=60, env=PLAIN_ALLOCATOR, args=[peer.url])
    server.join(20)
    assert done.returncode == 0, done.stderr
    size, rss = map(int, done.stdout.split())
    return size, rss


STALLED_CLIENT = """
import sys, threading, time, velkor._testhooks as th
def vm(field):
    for line in open("/proc/self/status"):
        if line.startswith(field):
            return int(line.split()[1])
opened = threading.Event()
before = []
def on_open(ws):
    before.extend([vm("VmSize:"), vm("VmRSS:")])
    opened.set()
ws = th.WebSocket(sys.argv[1], on_open=on_open)
threading.Thread(target=ws.run_forever, daemon=True).start()
opened.wait(30)
time.sleep(1.0)
print((vm("VmSize:") - before[0]) // 1024, (vm("VmRSS:") - before[1]) // 1024)
"""


def test_memory_grows_only_with_the_bytes_received(python, peer):
    # A frame declaring just under the bound, then 1 MiB of it and silence: a
    # reservation of the declared length would show as 64 MiB more address space.
    def script(conn):
        conn.send(frame(BINARY, length=MAX_MESSAGE - 1) + b"\0" * (1 << 20))
        conn.wait_eof(timeout=20)

    size, rss = run_memory_client(python, peer, script, STALLED_CLIENT)
    assert size < 16 and rss < 16, (size, rss)


def test_a_large_message_buffer_is_released_after_hand_over(python, peer):
    def script(conn):
        conn.send(frame(BINARY, b"\x07" * (40 << 20)))
        conn.send(frame(TEXT, b"mark"))  # MEMORY_CLIENT measures when this comes

    size, rss = run_memory_client(python, peer, script)
    assert rss < 16, (size, rss)


VIOLATIONS = [
    ("masked", frame(TEXT, b"hello", mask=b"\x01\x02\x03\x04"), 1002, "masked"),
    ("reserved opcode", frame(3, b"x"), 1002, "illegal opcode"),
    ("reserved bits", frame(TEXT, b"x", rsv=4), 1002, "reserved bits"),
    ("bad utf-8", frame(TEXT, b"ok \xff\xfe"), 1007, "utf8"),
    ("continuation first", frame(0, b"x"), 1002, "unexpected"),
    ("long ping", frame(9, b"p" * 126), 1002, "control frame size"),
]


@pytest.mark.parametrize("name, data, code, text", VIOLATIONS, ids=[v[0] for v in VIOLATIONS])
def test_protocol_violation_is_reported_and_closed(any_peer, name, data, code, text):
    loop, conn = opened(any_peer)
    conn.send(data)
    assert conn.read_close()[0] == code
    loop.wait(2)  # the error comes before the server has closed
    conn.send(close_frame(code))
    conn.close()
    assert_failed(loop, text)


def test_violation_against_a_silent_server_is_bounded(peer):
    # The server neither answers the close frame nor closes: the error is
    # reported at once, the connection ends after the closing bound.
    loop, conn = opened(peer)
    sent = time.monotonic()
    conn.send(frame(TEXT, b"x", mask=b"abcd"))
    assert conn.read_close()[0] == 1002
    loop.wait(2)
    assert loop.times[1] - sent < 0.5
    assert conn.wait_eof(CLOSE_TIMEOUT + 2)  # the client closed the socket
    assert_failed(loop, "masked")
    assert CLOSE_TIMEOUT - 0.5 < loop.times[2] - sent < CLOSE_TIMEOUT + 1.5


def test_local_close_to_a_silent_server_is_bounded(peer):
    loop, conn = opened(peer)
    started = time.monotonic()
    loop.ws.close()
    assert conn.read_close() == (1000, b"")
    assert loop.finish(CLOSE_TIMEOUT + 3) == [("open",), ("close", None, None)]
    assert CLOSE_TIMEOUT - 0.5 < loop.times[1] - started < CLOSE_TIMEOUT + 1.5


@pytest.mark.parametrize("rounds", [10])
def test_close_frame_then_reset_is_a_close_not_a_drop(any_peer, rounds):
    for _ in range(rounds):
        loop, conn = opened(any_peer)
        conn.send(close_frame(4001, b"bye"))
        conn.reset()
        assert loop.finish() == [("open",), ("close", 4001, "bye")]


def test_server_close_without_closing_tcp_is_bounded(peer):
    loop, conn = opened(peer)
    started = time.monotonic()
    conn.send(close_frame(1001, b"going"))
    assert conn.read_close() == (1001, b"")
    assert loop.finish(CLOSE_TIMEOUT + 3) == [("open",), ("close", 1001, "going")]
    assert loop.times[1] - started < CLOSE_TIMEOUT + 1.5


class Spi(vt.TradeSpi):
    def __init__(self):
        self.calls = []

    def on_connected(self, ctx, message):
        self.calls.append(("connected", message))

    def on_disconnected(self, ctx, message):
        self.calls.append(("disconnected", message))

    def on_error(self, ctx, error):
        self.calls.append(("error", error, time.monotonic()))


def test_trading_session_is_told_of_a_violation(peer, caplog):
    api = vt.TradeApi()
    spi = Spi()
    api.register_spi(spi)
    result = {}
    threading.Thread(target=lambda: result.setdefault("conn", peer.accept(timeout=10)), daemon=True).start()
    api.init({"gateway_url": f"http://127.0.0.1:{peer.port}", "stock_account_no": "1002", "token": "tk"})
    conn = result["conn"]
    assert conn.read_frame() == (TEXT, b'{"type": "SUB", "body": {"topic": "report:1002"}}')
    # Text that is not UTF-8, and then the server stays silent and open.
    sent = time.monotonic()
    conn.send(frame(TEXT, b"\xc3\x28"))
    assert conn.read_close()[0] == 1007
    deadline = time.monotonic() + CLOSE_TIMEOUT + 2
    while api._ready and time.monotonic() < deadline:
        time.sleep(0.01)
    assert api._ready is False
    kinds = [c[0] for c in spi.calls]
    assert kinds == ["connected", "error", "disconnected"], spi.calls
    assert isinstance(spi.calls[1][1], ConnectionError) and spi.calls[1][2] - sent < 0.5
    assert spi.calls[2][1] == "交易服务断开: [None] None"
    conn.close()


def test_tls_errors_read_as_their_message(pki):
    # A certificate from an unknown authority, and a server that does not speak TLS.
    with RawPeer(pki.server_context("untrusted")) as untrusted:
        events = Loop(untrusted.url).finish()
    cert_error = events[0][1]
    with socket.create_server(("127.0.0.1", 0)) as plain:
        port = plain.getsockname()[1]

        def answer():
            conn, _ = plain.accept()
            conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
            conn.close()

        threading.Thread(target=answer, daemon=True).start()
        events = Loop(f"wss://localhost:{port}/ws").finish()
    tls_error = events[0][1]
    assert type(cert_error) is ssl.SSLCertVerificationError and type(tls_error) is ssl.SSLError
    for error in (cert_error, tls_error):
        text = str(error)
        assert not text.startswith("(") and text == error.strerror, text
    assert str(cert_error).startswith("certificate verify failed: ")
    assert "TLS handshake with localhost" in str(tls_error)


def test_process_survives_every_crafted_header(python, peer):
    # In its own process: before the bound, these headers aborted it.
    headers = [frame(BINARY, length=n) for n in (2**63 - 1, 2**35, 2**40)]

    def serve():
        for header in headers:
            conn = peer.accept(timeout=20)
            conn.send(header)
            conn.read_close()
            conn.close()

    server = threading.Thread(target=serve)
    server.start()
    done = python(f"""
import velkor._testhooks as th
for _ in range(3):
    errors = []
    th.WebSocket({peer.url!r}, on_error=lambda ws, e: errors.append(str(e))).run_forever()
    print(errors)
""", timeout=60)
    server.join(20)
    assert done.returncode == 0, done.stderr
    assert done.stdout.count(f"larger than {MAX_MESSAGE} bytes") == 3
