"""WebSocket client of the shared layer, over ws and wss against the fake gateway."""

import re
import socket
import ssl
import threading
import time

import pytest

import velkor._testhooks as th
from tests.fakes import FakeService

NANOBIND_LEAK_REPORT = re.compile(r"nanobind: |See https://nanobind| - leaked ")


class Loop:
    """A WebSocket whose run_forever runs on a thread, recording what its handlers get.

    on_open / on_data, when given, run after the recording (e.g. to send).
    """

    def __init__(self, url, on_open=None, on_data=None):
        self.events = []
        self.times = []  # time.monotonic() of each event
        self.foreign_ws = False
        self._cond = threading.Condition()
        self._then_open, self._then_data = on_open, on_data
        self.ws = th.WebSocket(url, self._open, self._error, self._close, self._data)
        self.thread = threading.Thread(target=self.ws.run_forever, daemon=True)
        self.thread.start()

    def _record(self, ws, *event):
        with self._cond:
            self.foreign_ws |= ws is not self.ws
            self.events.append(event)
            self.times.append(time.monotonic())
            self._cond.notify_all()

    def _open(self, ws):
        self._record(ws, "open")
        if self._then_open:
            self._then_open(ws)

    def _error(self, ws, error):
        self._record(ws, "error", error)

    def _close(self, ws, code, msg):
        self._record(ws, "close", code, msg)

    def _data(self, ws, data, data_type, flag):
        self._record(ws, "data", data, data_type, flag)
        if self._then_data:
            self._then_data(ws, data)

    def wait(self, n, timeout=5.0):
        with self._cond:
            assert self._cond.wait_for(lambda: len(self.events) >= n, timeout), self.events
            return list(self.events)

    def finish(self, timeout=5.0):
        """run_forever returned; the events, each handler having received this ws."""
        self.thread.join(timeout)
        assert not self.thread.is_alive(), self.events
        assert not self.foreign_ws
        return self.events


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_sends_from_handlers_and_threads_arrive_exactly(gateway):
    loop = Loop(gateway.ws_url, on_open=lambda ws: ws.send("from open 中文"),
                on_data=lambda ws, data: ws.send("reply to " + data))
    conn = gateway.ws.wait_connected()
    assert conn.target == "/ws"
    port = gateway.url.rsplit(":", 1)[1]
    assert conn.request.header("Host") == f"{gateway.url_host}:{port}"
    assert gateway.ws.wait_for_frames(1)[0].data == "from open 中文"

    gateway.ws.send_text("q")  # answered from on_data, on the loop's own thread
    assert gateway.ws.wait_for_frames(2)[1].data == "reply to q"

    # Several threads at once while the loop reads: every message whole, each
    # thread's in its order.
    def sender(i):
        for k in range(50):
            loop.ws.send(f"{i}:{k}:" + "x" * (k * 97))

    senders = [threading.Thread(target=sender, args=(i,)) for i in range(4)]
    for t in senders:
        t.start()
    for t in senders:
        t.join()
    texts = [f.data for f in gateway.ws.wait_for_frames(202)[2:]]
    for i in range(4):
        mine = [t.split(":") for t in texts if t.startswith(f"{i}:")]
        assert [(int(k), len(x)) for _, k, x in mine] == [(k, k * 97) for k in range(50)]
    assert [f.opcode for f in gateway.ws.frames] == ["text"] * 202  # no pings, nothing else

    gateway.ws.close()
    assert loop.finish()[-1] == ("close", 1000, "")


def test_server_messages_reach_on_data_in_order(gateway):
    loop = Loop(gateway.ws_url)
    gateway.ws.wait_connected()
    big = bytes(range(256)) * 400
    gateway.ws.send_text('{"quote": "浦发银行", "price": 10.5}')
    gateway.ws.send_binary(big)
    gateway.ws.send_text("")
    gateway.ws.send_binary(b"")
    gateway.ws.send_text("last")
    loop.wait(6)
    gateway.ws.close()
    assert loop.finish() == [
        ("open",),
        ("data", '{"quote": "浦发银行", "price": 10.5}', 1, True),
        ("data", big, 2, True),
        ("data", "", 1, True),
        ("data", b"", 2, True),
        ("data", "last", 1, True),
        ("close", 1000, ""),
    ]


def test_a_native_handler_takes_messages_in_their_turn(gateway):
    # Binary messages go to a C++ handler straight from the receive buffer;
    # those read while a Python handler is still running (here: sending) or
    # waiting must not overtake it.
    th.native_log()
    closed = threading.Event()

    def on_data(ws, data, data_type, flag):
        ws.send("ack")
        th.native_log_note(data)

    ws = th.WebSocket(gateway.ws_url, on_data=on_data, on_close=lambda *a: closed.set())
    th.take_binary_natively(ws)
    threading.Thread(target=ws.run_forever, daemon=True).start()
    gateway.ws.wait_connected()
    expected = []
    for i in range(200):
        gateway.ws.send_text(f"t{i}")
        gateway.ws.send_binary(f"b{i}".encode())
        expected += [f"text:t{i}", f"binary:b{i}"]
    gateway.ws.wait_for_frames(200)
    gateway.ws.close()
    assert closed.wait(5)
    assert th.native_log() == expected


@pytest.mark.parametrize(
    "end, expected",
    [
        (lambda c: c.close(1000, "bye"), (1000, "bye")),
        (lambda c: c.close(4001, "会话过期"), (4001, "会话过期")),
        (lambda c: c.close(1001), (1001, "")),
        (lambda c: c.close_without_status(), (None, None)),
    ],
)
def test_server_close_frame_reaches_on_close(gateway, end, expected):
    loop = Loop(gateway.ws_url)
    conn = gateway.ws.wait_connected()
    loop.wait(1)
    end(conn)
    assert loop.finish() == [("open",), ("close", *expected)]
    conn.wait_closed()
    assert conn.client_close is not None  # the client answered the close frame


def test_close_from_another_thread_completes_the_handshake(gateway):
    loop = Loop(gateway.ws_url)
    conn = gateway.ws.wait_connected()
    loop.wait(1)
    loop.ws.close()
    assert loop.finish() == [("open",), ("close", 1000, "")]
    assert conn.client_close == (1000, "")


def test_drop_without_close_frame_reports_error_then_close(gateway):
    loop = Loop(gateway.ws_url)
    gateway.ws.wait_connected()
    loop.wait(1)
    gateway.ws.abort()
    events = loop.finish()
    assert [e[0] for e in events] == ["open", "error", "close"]
    error = events[1][1]
    assert isinstance(error, ConnectionResetError) and "lost" in str(error)
    assert events[2] == ("close", None, None)


def test_refused_handshake_reports_status(gateway):
    gateway.ws.refuse(403, body="token expired")
    loop = Loop(gateway.ws_url + "?token=t")
    events = loop.finish()
    assert [e[0] for e in events] == ["error", "close"] and events[1] == ("close", None, None)
    error = events[0][1]
    assert type(error) is ConnectionError and error.status_code == 403
    assert "403" in str(error) and "token expired" in str(error)


def test_connection_refused():
    url = f"ws://127.0.0.1:{free_port()}/ws"
    loop = Loop(url)
    events = loop.finish()
    assert [e[0] for e in events] == ["error", "close"] and events[1] == ("close", None, None)
    assert isinstance(events[0][1], ConnectionRefusedError) and "refused" in str(events[0][1]).lower()
    assert th.WebSocket(url).run_forever() is None  # no handlers: nothing to report to


@pytest.mark.parametrize(
    "cert, host, problem",
    [
        ("trusted", "127.0.0.1", None),  # address in the certificate, no SNI
        ("untrusted", "localhost", "certificate verify failed"),
        ("wrong_name", "localhost", "mismatch"),
        ("wrong_name", "127.0.0.1", "mismatch"),
    ],
)
def test_certificate_and_host_name_are_verified(pki, cert, host, problem):
    with FakeService("tls", tls=pki.server_context(cert), ws_path="/ws") as service:
        loop = Loop(f"wss://{host}:{service.port}/ws")
        if problem is None:
            service.ws.wait_connected()
            loop.wait(1)
            loop.ws.close()
            assert loop.finish() == [("open",), ("close", 1000, "")]
            return
        events = loop.finish()
        assert [e[0] for e in events] == ["error", "close"]
        error = events[0][1]
        assert isinstance(error, ssl.SSLCertVerificationError) and error.verify_code != 0
        assert problem in str(error).lower()
        assert service.ws.handshakes == []


@pytest.mark.parametrize(
    "query, sent",
    [
        ("channel=sdk&token=a%2Fb+c~!$'()*,;:@/?&e=#f", "channel=sdk&token=a%2Fb+c~!$'()*,;:@/?&e=#f"),
        ("channel=sdk&token=a b", "channel=sdk&token=a%20b"),
        ("name=中\t", "name=%E4%B8%AD%09"),
    ],
)
def test_request_target_keeps_the_query(gateway, query, sent):
    loop = Loop(gateway.ws_url + "?" + query)
    assert gateway.ws.wait_connected().target == "/ws?" + sent
    loop.wait(1)
    loop.ws.close()
    loop.finish()


@pytest.mark.parametrize(
    "url, why",
    [
        ("ws://127.0.0.1:1/ws?token=a\r\nX-Injected: 1", "it contains CR, LF or NUL"),
        ("ws://127.0.0.1:1/ws?token=a\nb", "it contains CR, LF or NUL"),
        ("ws://127.0.0.1:1/ws?token=a\0b", "it contains CR, LF or NUL"),
        ("127.0.0.1:1/ws", "no scheme"),
        ("http://127.0.0.1:1/ws", "the scheme must be ws or wss"),
        ("ws:///ws", "no host"),
        ("ws://:1/ws", "no host"),
        ("ws://127.0.0.1:0/ws", "bad port"),
        ("ws://127.0.0.1:65536/ws", "bad port"),
        ("ws://127.0.0.1:1:2/ws", "bad port"),
        ("ws://127.0.0.1:/ws", "empty port"),
        ("ws://user@127.0.0.1:1/ws", "bad host name"),
        ("ws://a!b:1/ws", "bad host name"),
        ("ws://127.0.0.1#x/ws", "bad host name"),
        ("ws://127.0.0.1:1#x/ws", "bad port"),
        ("ws://[::1/ws", "unterminated IPv6 address"),
        ("ws://[::g]:1/ws", "bad IPv6 address"),
        ("ws://[::1]1/ws", "junk after the IPv6 address"),
        ("ws://[::1]:/ws", "empty port"),
    ],
)
def test_bad_urls_are_refused_before_connecting(url, why):
    with pytest.raises(ValueError) as caught:
        th.WebSocket(url)
    assert str(caught.value).startswith("invalid WebSocket URL ") and str(caught.value).endswith(": " + why)


def test_a_raising_handler_does_not_stop_the_loop(gateway, capsys):
    def on_data(ws, data):
        if data == "boom":
            raise ZeroDivisionError("handler failed")

    loop = Loop(gateway.ws_url, on_data=on_data)
    gateway.ws.wait_connected()
    gateway.ws.send_text("boom")
    gateway.ws.send_text("after")
    assert loop.wait(3)[1:] == [("data", "boom", 1, True), ("data", "after", 1, True)]
    gateway.ws.close()
    loop.finish()
    err = capsys.readouterr().err
    assert "error from callback" in err and "Traceback" in err and "ZeroDivisionError: handler failed" in err


def test_a_handler_raising_without_python_frames_is_reported(gateway, python):
    # divmod raises from C: the exception has no traceback object. Run apart,
    # since a failure here ends the process.
    gateway.ws.on_text("ping", "pong")
    result = python(f"""
import threading, time, velkor._testhooks as th
got = []
def on_data(ws, data, data_type, flag):
    got.append(data)
    ws.close()
ws = th.WebSocket({gateway.ws_url!r}, on_open=divmod, on_data=on_data)
loop = threading.Thread(target=ws.run_forever)
loop.start()
for _ in range(100):
    try:
        ws.send("ping")
        break
    except ConnectionError:
        time.sleep(0.05)
loop.join(5)
print("got", got)
""", timeout=15)
    assert (result.returncode, result.stdout) == (0, "got ['pong']\n"), result.stderr
    assert "error from callback <built-in function divmod>" in result.stderr
    assert "TypeError: divmod expected 2 arguments, got 1" in result.stderr


def test_system_exit_in_a_handler_ends_the_loop_and_propagates(gateway):
    closed = []
    ws = th.WebSocket(gateway.ws_url, on_open=lambda ws: exit(7), on_close=lambda *a: closed.append(a))
    with pytest.raises(SystemExit) as caught:
        ws.run_forever()
    assert caught.value.code == 7 and closed == []
    gateway.ws.wait_disconnected()


@pytest.mark.parametrize("scheme", ["https"])
def test_idle_connection_is_kept(gateway):
    loop = Loop(gateway.ws_url)
    gateway.ws.wait_connected()
    time.sleep(2)
    gateway.ws.send_text("still here")
    assert loop.wait(2)[1] == ("data", "still here", 1, True)
    assert gateway.ws.frames == []  # no client pings while idle
    gateway.ws.close()
    loop.finish()


def test_send_outside_a_connection_raises(gateway):
    ws = th.WebSocket(gateway.ws_url)
    with pytest.raises(ConnectionError, match="not connected"):
        ws.send("early")
    loop = Loop(gateway.ws_url)
    gateway.ws.wait_connected()
    loop.wait(1)
    gateway.ws.close()
    loop.finish()
    with pytest.raises(ConnectionError, match="closed"):
        loop.ws.send("late")
    assert [f.opcode for f in gateway.ws.frames] == ["close"]


@pytest.mark.parametrize("runner", ["start_ws_thread", "threading"])
def test_daemon_loop_does_not_hold_up_exit(gateway, python, runner):
    # Frames keep arriving while the interpreter exits.
    gateway.ws.on_text("flood", [f"tick {i}" for i in range(3000)])
    start = {
        "start_ws_thread": 't = th.start_ws_thread(ws, "ws_server", True)',
        "threading": 't = threading.Thread(target=ws.run_forever, name="ws_server", daemon=True); t.start()',
    }[runner]
    code = f"""
import sys, threading, velkor._testhooks as th
first = threading.Event()
ws = th.WebSocket({gateway.ws_url!r}, on_open=lambda ws: ws.send("flood"), on_data=lambda *a: first.set())
{start}
if not (t.name == "ws_server" and t.daemon and t in threading.enumerate()):
    sys.exit(9)
if not first.wait(5):
    sys.exit(8)
sys.exit(3)
"""
    started = time.monotonic()
    done = python(code)
    # nanobind lists instances still alive at exit: here the WebSocket its
    # daemon thread holds. Anything else on stderr is a fault.
    stderr = [line for line in done.stderr.splitlines() if not NANOBIND_LEAK_REPORT.match(line)]
    assert (done.returncode, stderr) == (3, [])
    assert time.monotonic() - started < 10
